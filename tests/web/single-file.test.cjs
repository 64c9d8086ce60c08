// The one-file page opened from disk, where no wasm can be fetched, draws the
// exact card and asks for nothing beyond itself.
'use strict';
const assert = require('node:assert/strict');
const { pathToFileURL } = require('node:url');
const { test } = require('node:test');
const web = require('./support.cjs');

test('nivellum.html from file:// draws the card, at ratio 1 and on a screen of ratio 2', async () => {
  const url = pathToFileURL(web.required('NIVELLUM_WEB_SINGLE')).href;
  const chromium = await web.launchChromium({ screens: true });
  try {
    const page = (await chromium.browser.pages())[0];
    const others = [];
    page.on('request', (request) => {
      if (request.url() !== url && !request.url().startsWith('data:')) others.push(request.url());
    });
    await page.goto(url, { waitUntil: 'load', timeout: web.limit(30000) });
    for (const screen of [0, 1]) {
      if (screen !== 0) await web.moveToScreen(page, screen);
      const { factor, dpi } = web.drawingFor(screen + 1);
      await web.waitForCard(page, dpi, factor);
      const session = await page.createCDPSession();
      const { data } = await session.send('Page.captureScreenshot', { format: 'png' });
      await session.detach();
      const image = web.decodePng(Buffer.from(data, 'base64'));
      const best = web.matchCard(image, web.magnify(web.nativeCard(dpi), factor),
        await web.cardCorner(page));
      assert.equal(best.count, 0,
        `${best.count} pixels differ from the native card at ${dpi} DPI shown x${factor}`);
    }
    assert.equal(await page.evaluate(() => window.nivellum.error), null);
    assert.deepEqual(others, []);
  } finally {
    await chromium.close();
  }
});
