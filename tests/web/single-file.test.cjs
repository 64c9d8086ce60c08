// The one-file page opened from disk, where no wasm can be fetched, draws the
// exact card and asks for nothing beyond itself.
'use strict';
const assert = require('node:assert/strict');
const { pathToFileURL } = require('node:url');
const { test } = require('node:test');
const web = require('./support.cjs');

for (const scale of [1, 1.25]) {
  test(`nivellum.html from file:// at device scale factor ${scale}`, async () => {
    const url = pathToFileURL(web.required('NIVELLUM_WEB_SINGLE')).href;
    const chromium = await web.launchChromium({ scale });
    try {
      const page = (await chromium.browser.pages())[0];
      const others = [];
      page.on('request', (request) => {
        if (request.url() !== url && !request.url().startsWith('data:')) others.push(request.url());
      });
      await page.goto(url, { waitUntil: 'load', timeout: web.limit(30000) });
      const dpi = web.dpiFor(scale);
      await web.waitForCard(page, dpi);
      const session = await page.createCDPSession();
      const { data } = await session.send('Page.captureScreenshot', { format: 'png' });
      const image = web.decodePng(Buffer.from(data, 'base64'));
      const best = web.matchCard(image, web.nativeCard(dpi), await web.cardCorner(page));
      assert.equal(best.count, 0, `${best.count} pixels differ from the native card`);
      assert.equal(await page.evaluate(() => window.nivellum.error), null);
      assert.deepEqual(others, []);
    } finally {
      await chromium.close();
    }
  });
}
