// The page in headless Chromium: the card exact on device pixels at every
// ratio, the display check, redrawing on a change of ratio, Save, and no
// request to another origin.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const web = require('./support.cjs');

let site;
before(async () => {
  site = await web.serve();
});
after(async () => {
  await site.close();
});

// Opens the page and checks that no request left its origin.
async function open(browser) {
  const page = (await browser.pages())[0] || (await browser.newPage());
  const outside = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(site.origin + '/') && !url.startsWith('data:') &&
        !url.startsWith('blob:' + site.origin + '/')) {
      outside.push(url);
    }
  });
  await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
  return { page, outside };
}

async function screenshot(page) {
  const session = await page.createCDPSession();
  const { data } = await session.send('Page.captureScreenshot', { format: 'png' });
  await session.detach();
  return web.decodePng(Buffer.from(data, 'base64'));
}

async function expectExactCard(page, ratio) {
  const dpi = web.dpiFor(ratio);
  await web.waitForCard(page, dpi);
  // Chromium keeps the ratio in single precision.
  const actual = await page.evaluate(() => devicePixelRatio);
  assert.ok(Math.abs(actual - ratio) < 1e-6, `device-pixel ratio ${actual}, not ${ratio}`);
  const image = await screenshot(page);
  const best = web.matchCard(image, web.nativeCard(dpi), await web.cardCorner(page));
  assert.equal(best.count, 0,
    `${best.count} of ${web.WIDTH * web.HEIGHT} pixels differ from the native card at ${dpi} DPI`);
}

const cases = [
  { name: 'device scale factor 1', scale: 1, ratio: 1 },
  { name: 'device scale factor 1.25', scale: 1.25, ratio: 1.25 },
  { name: 'device scale factor 1.5', scale: 1.5, ratio: 1.5 },
  { name: 'device scale factor 2', scale: 2, ratio: 2 },
  { name: 'device scale factor 2.75', scale: 2.75, ratio: 2.75 },
  { name: 'device scale factor 3', scale: 3, ratio: 3 },
  { name: 'browser zoom 67 %', zoom: 2 / 3, ratio: 2 / 3 },
  { name: 'browser zoom 150 %', zoom: 1.5, ratio: 1.5 },
];

describe('the card equals the native card at the same DPI', () => {
  for (const { name, scale, zoom, ratio } of cases) {
    test(name, async () => {
      const chromium = await web.launchChromium({ scale, zoom });
      try {
        const { page, outside } = await open(chromium.browser);
        await expectExactCard(page, ratio);
        assert.deepEqual(await page.evaluate(() => window.nivellum.warnings), []);
        assert.deepEqual(outside, [], 'requests outside the page\'s origin');
      } finally {
        await chromium.close();
      }
    });
  }
});

describe('one browser on two screens, at ratio 1 and 2', () => {
  let chromium;
  let page;
  let outside;
  before(async () => {
    chromium = await web.launchChromium({ screens: true });
    ({ page, outside } = await open(chromium.browser));
    await web.waitForCard(page, 96);
  });
  after(async () => {
    assert.deepEqual(outside, [], 'requests outside the page\'s origin');
    await chromium.close();
  });

  test('the title and the line on reading the card', async () => {
    assert.equal(await page.title(), 'Nivellum Monitor Test');
    assert.equal(await page.$eval('h1', (h) => h.textContent), 'Nivellum Monitor Test');
    assert.match(await page.$eval('.how', (p) => p.textContent), /patch/);
  });

  test('the display check sits beside the card, not over it', async () => {
    const overlap = await page.evaluate(() => {
      const a = document.getElementById('card').getBoundingClientRect();
      const b = document.getElementById('check').getBoundingClientRect();
      return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    });
    assert.equal(overlap, false);
  });

  test('pinch zoom shows the warning, and zooming back clears it', async () => {
    const session = await page.createCDPSession();
    const findings = () => page.$eval('#findings', (list) => list.textContent);
    try {
      await session.send('Emulation.setPageScaleFactor', { pageScaleFactor: 1.5 });
      await page.waitForFunction(() => window.nivellum.warnings.includes('pinch'),
        { timeout: web.limit(10000) });
      assert.match(await findings(), /Pinch zoom is at 150 %: the card is being resampled/);
      await session.send('Emulation.setPageScaleFactor', { pageScaleFactor: 1 });
      await page.waitForFunction(() => !window.nivellum.warnings.includes('pinch'),
        { timeout: web.limit(10000) });
      assert.doesNotMatch(await findings(), /Pinch/);
      assert.match(await findings(), /No problem found/);
    } finally {
      await session.detach();
    }
  });

  test('moving to a screen of another ratio draws the card again at its DPI', async () => {
    await expectExactCard(page, 1);
    const draws = await page.evaluate(() => window.nivellum.draws);
    await web.moveToScreen(page, 1);
    await expectExactCard(page, 2);
    assert.ok(await page.evaluate(() => window.nivellum.draws) > draws);
    assert.ok(!web.nativeCard(96).data.equals(web.nativeCard(192).data),
      'the cards of 96 and 192 DPI differ');
    await web.moveToScreen(page, 0);
    await expectExactCard(page, 1);
  });

  test('without devicePixelContentBoxSize, as in Safari, the card is drawn and the check says so',
    async () => {
      const other = await chromium.browser.newPage();
      try {
        await other.evaluateOnNewDocument(() => {
          delete ResizeObserverEntry.prototype.devicePixelContentBoxSize;
        });
        await other.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
        await web.waitForCard(other, 96);
        assert.deepEqual(await other.evaluate(() => window.nivellum.warnings), ['unconfirmed']);
        assert.match(await other.$eval('#findings', (list) => list.textContent),
          /1:1 cannot be confirmed/);
        assert.deepEqual(await other.evaluate(() => window.nivellum.backing), [400, 450]);
      } finally {
        await other.close();
      }
    });

  test('Save downloads the files that --export writes, apart from the PNG time', async () => {
    const downloads = web.tempDir('downloads');
    const session = await chromium.browser.target().createCDPSession();
    const done = new Set();
    let finished;
    const both = new Promise((resolve) => { finished = resolve; });
    session.on('Browser.downloadProgress', (event) => {
      if (event.state === 'completed') done.add(event.guid);
      if (done.size === 2) finished();
    });
    await session.send('Browser.setDownloadBehavior',
      { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    await page.click('#save');
    await Promise.race([both, new Promise((resolve, reject) => setTimeout(
      () => reject(new Error('the two downloads did not complete')), web.limit(20000)))]);
    await session.detach();

    const exported = web.tempDir('export');
    execFileSync(web.required('NIVELLUM_PROGRAM'), ['--export', exported]);
    const saved = (name) => fs.readFileSync(path.join(downloads, name));
    const written = (name) => fs.readFileSync(path.join(exported, name));
    assert.ok(saved('grey.bmp').equals(written('grey.bmp')), 'grey.bmp');
    const withoutTime = (bytes) => web.pngChunks(bytes).filter(([type]) => type !== 'tIME');
    const savedChunks = withoutTime(saved('grey.png'));
    assert.deepEqual(savedChunks.map(([type]) => type), withoutTime(written('grey.png')).map(([type]) => type));
    assert.ok(Buffer.concat(savedChunks.map(([, bytes]) => bytes)).equals(
      Buffer.concat(withoutTime(written('grey.png')).map(([, bytes]) => bytes))), 'grey.png');
    assert.equal(web.pngChunks(saved('grey.png')).filter(([type]) => type === 'tIME').length, 1);
  });
});
