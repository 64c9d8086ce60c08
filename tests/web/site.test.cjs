// The site as it is downloaded: within its size budget, and its page opened
// from disk (out of the zip) says why it cannot load and what to open.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const zlib = require('node:zlib');
const { test } = require('node:test');
const web = require('./support.cjs');

const BUDGET = 400 * 1024;

test('the site is at most 400 KB gzipped', () => {
  const dir = web.required('NIVELLUM_WEB_SITE');
  const sizes = fs.readdirSync(dir).map((name) => [name,
    zlib.gzipSync(fs.readFileSync(path.join(dir, name)), { level: 9 }).length]);
  const total = sizes.reduce((sum, [, bytes]) => sum + bytes, 0);
  assert.ok(total <= BUDGET, `${total} bytes gzipped: ${JSON.stringify(sizes)}`);
});

test('site/index.html opened from disk says in one line why the card cannot load', async () => {
  const chromium = await web.launchChromium();
  try {
    const page = (await chromium.browser.pages())[0];
    const url = pathToFileURL(path.join(web.required('NIVELLUM_WEB_SITE'), 'index.html')).href;
    await page.goto(url, { waitUntil: 'load', timeout: web.limit(30000) });
    await page.waitForFunction(() => window.nivellum && window.nivellum.error !== null,
      { timeout: web.limit(10000) });
    assert.deepEqual(await page.$$eval('#findings li', (items) => items.map((i) => i.textContent)),
      ['Opened from disk, this page cannot load its card (browsers do not let it fetch ' +
        'nivellum-card.wasm from a file): open nivellum.html instead, or serve this folder over ' +
        'http.']);
    assert.equal(await page.$eval('#save-png', (button) => button.disabled), true);
  } finally {
    await chromium.close();
  }
});
