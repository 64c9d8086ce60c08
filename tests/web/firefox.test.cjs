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

for (const scale of [1, 1.25, 2, 3]) {
  test(`device pixels per CSS pixel ${scale}`, async () => {
    const firefox = await web.launchFirefox({ scale });
    try {
      const page = (await firefox.browser.pages())[0] || (await firefox.browser.newPage());
      const requests = web.watchRequests(page);
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      const { factor, dpi } = web.drawingFor(scale);
      await web.waitForCard(page, dpi, factor);
      assert.equal(await page.evaluate(() => devicePixelRatio), scale);
      const image = web.decodePng(Buffer.from(await page.screenshot({ type: 'png' })));
      const best = web.matchCard(image, web.magnify(web.nativeCard(dpi), factor),
        await web.cardCorner(page));
      assert.equal(best.count, 0,
        `${best.count} pixels differ from the native card at ${dpi} DPI shown x${factor}`);
      assert.deepEqual(await page.evaluate(() => window.nivellum.warnings), []);
      web.checkRequests(requests, site.origin);
    } finally {
      await firefox.close();
    }
  });
}

// Fingerprinting resistance tells the page of another ratio than the
// screen's: the canvas it sizes for that ratio does not cover the card.
// At 1.5 the canvas falls short of the card; at 3 it is larger than the card.
for (const scale of [1.5, 3]) {
  test(`with resistFingerprinting at a real ratio of ${scale} the check says the card is not ` +
    'shown whole', async () => {
    const firefox = await web.launchFirefox({ scale,
      prefs: { 'privacy.resistFingerprinting': true } });
    try {
      const page = (await firefox.browser.pages())[0] || (await firefox.browser.newPage());
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      await page.waitForFunction(
        () => window.nivellum && window.nivellum.warnings.includes('whole'),
        { timeout: web.limit(30000) });
      const state = await page.evaluate(() => window.nivellum);
      assert.notEqual(state.ratio, scale, 'the ratio the page is told');
      assert.equal(state.settled, false);
      const text = await page.$eval('#findings', (list) => list.textContent);
      assert.match(text, /^The card is not shown whole at /);
      const pair = (values) => values.map((n) => Number(n.toFixed(2))).join(' \u00d7 ');
      for (const measured of [state.shown, state.backing, state.css]) {
        assert.ok(text.includes(pair(measured)), `${pair(measured)} in ${text}`);
      }
      assert.doesNotMatch(text, /No problem found/);
      assert.doesNotMatch(await page.$eval('#drawn', (p) => p.textContent), /screen pixels/);
    } finally {
      await firefox.close();
    }
  });
}
