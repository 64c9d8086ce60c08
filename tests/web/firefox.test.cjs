// The page in Firefox ESR, driven over WebDriver BiDi (its --screenshot
// captures CSS pixels): the card exact on device pixels, and no request to
// another origin.
'use strict';
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const web = require('./support.cjs');

let site;
before(async () => {
  site = await web.serve();
});
after(async () => {
  await site.close();
  web.checkServed(site);
});

for (const scale of [1, 1.25, 2]) {
  test(`device pixels per CSS pixel ${scale}`, async () => {
    const firefox = await web.launchFirefox({ scale });
    try {
      const page = (await firefox.browser.pages())[0] || (await firefox.browser.newPage());
      const requests = web.watchRequests(page);
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      const dpi = web.dpiFor(scale);
      await web.waitForCard(page, dpi);
      assert.equal(await page.evaluate(() => devicePixelRatio), scale);
      const image = web.decodePng(Buffer.from(await page.screenshot({ type: 'png' })));
      const best = web.matchCard(image, web.nativeCard(dpi), await web.cardCorner(page));
      assert.equal(best.count, 0, `${best.count} pixels differ from the native card at ${dpi} DPI`);
      assert.deepEqual(await page.evaluate(() => window.nivellum.warnings), []);
      web.checkRequests(requests, site.origin);
    } finally {
      await firefox.close();
    }
  });
}
