// The page in headless Chromium: the card exact on device pixels at every
// ratio and never stretched, the display check, redrawing on a change of
// ratio, Save, and no request to another origin.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const web = require('./support.cjs');

const NO_PROBLEM = 'No problem found: each card pixel is one screen pixel.';

let site;
before(async () => {
  site = await web.serve();
});
after(async () => {
  await site.close();
  web.checkServed(site);
});

// Opens the page and records its requests.
async function open(browser) {
  const page = (await browser.pages())[0] || (await browser.newPage());
  const requests = web.watchRequests(page);
  await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
  return { page, requests };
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

function findings(page) {
  return page.$$eval('#findings li', (items) => items.map((item) => item.textContent));
}

// Waits until the display check lists exactly these lines.
async function expectFindings(page, expected) {
  try {
    await page.waitForFunction(
      (lines) => JSON.stringify([...document.querySelectorAll('#findings li')]
        .map((item) => item.textContent)) === lines,
      { timeout: web.limit(10000) }, JSON.stringify(expected));
  } catch (error) {
    assert.deepEqual(await findings(page), expected);
    throw error;
  }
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
        const { page, requests } = await open(chromium.browser);
        await expectExactCard(page, ratio);
        assert.deepEqual(await page.evaluate(() => window.nivellum.warnings), []);
        web.checkRequests(requests, site.origin);
      } finally {
        await chromium.close();
      }
    });
  }
});

// A viewport of 300 x 300 device pixels, smaller than the card both ways.
describe('in a viewport smaller than the card, the card keeps its pixels and the page scrolls',
  () => {
    const VIEW = 300;
    // Each view scrolls one corner of the card to the same corner of the
    // viewport; the four together show every pixel of the card.
    const corners = [
      { name: 'top left', right: false, bottom: false },
      { name: 'top right', right: true, bottom: false },
      { name: 'bottom left', right: false, bottom: true },
      { name: 'bottom right', right: true, bottom: true },
    ];
    for (const ratio of [1, 2]) {
      test(`at ratio ${ratio}`, async () => {
        const chromium = await web.launchChromium({ scale: ratio });
        try {
          const { page, requests } = await open(chromium.browser);
          await web.waitForCard(page, web.dpiFor(ratio));
          await web.resizeViewport(page, VIEW / ratio, VIEW / ratio);
          const layout = await page.evaluate(() => {
            const canvas = document.getElementById('card');
            const rect = canvas.getBoundingClientRect();
            const root = document.documentElement;
            return {
              backing: [canvas.width, canvas.height], drawn: window.nivellum.backing,
              box: [rect.width * devicePixelRatio, rect.height * devicePixelRatio],
              scroll: [root.scrollWidth, root.scrollHeight], view: [innerWidth, innerHeight],
            };
          });
          assert.deepEqual(layout.backing, [web.WIDTH, web.HEIGHT], 'the backing store');
          assert.deepEqual(layout.drawn, [web.WIDTH, web.HEIGHT], 'the box the card was drawn in');
          assert.deepEqual(layout.box, [web.WIDTH, web.HEIGHT], 'the canvas in device pixels');
          assert.ok(layout.scroll[0] > layout.view[0] && layout.scroll[1] > layout.view[1],
            `the document (${layout.scroll}) is larger than the viewport (${layout.view})`);

          const card = web.nativeCard(web.dpiFor(ratio));
          for (const corner of corners) {
            await page.evaluate(({ right, bottom }) => {
              const rect = document.getElementById('card').getBoundingClientRect();
              window.scrollTo(scrollX + (right ? rect.right - innerWidth : rect.left),
                scrollY + (bottom ? rect.bottom - innerHeight : rect.top));
            }, corner);
            const image = await screenshot(page);
            assert.deepEqual([image.width, image.height], [VIEW, VIEW], 'the screenshot');
            const best = web.matchCard(image, card, await web.cardCorner(page), true);
            assert.equal(best.count, 0, `${corner.name}: ${best.count} of the ${best.visible} ` +
              `pixels shown differ from the native card at ${web.dpiFor(ratio)} DPI`);
            // The card fills the view, but for a row or column where its corner
            // snapped to the next device pixel.
            assert.ok(best.visible >= (VIEW - 1) * (VIEW - 1),
              `${corner.name}: ${best.visible} pixels of the card shown`);
          }
          web.checkRequests(requests, site.origin);
        } finally {
          await chromium.close();
        }
      });
    }
  });

describe('browser zoom changed while the page is open', () => {
  test('the card is drawn again, exact, at each zoom\'s DPI', async () => {
    const chromium = await web.launchChromium({ zoomable: true });
    try {
      const { page, requests } = await open(chromium.browser);
      await expectExactCard(page, 1);
      // Set on this document: a reload would lose it.
      await page.evaluate(() => { window.sameDocument = true; });
      for (const zoom of [1.5, 1.25, 2 / 3, 1]) {
        const draws = await page.evaluate(() => window.nivellum.draws);
        await chromium.setZoom(zoom);
        await expectExactCard(page, zoom);
        assert.ok(await page.evaluate(() => window.nivellum.draws) > draws, 'drawn again');
        assert.deepEqual(await findings(page), [NO_PROBLEM]);
      }
      assert.equal(await page.evaluate(() => window.sameDocument), true, 'the same document');
      web.checkRequests(requests, site.origin);
    } finally {
      await chromium.close();
    }
  });
});

describe('one browser on two screens, at ratio 1 and 2', () => {
  let chromium;
  let page;
  let requests;
  before(async () => {
    chromium = await web.launchChromium({ screens: true });
    ({ page, requests } = await open(chromium.browser));
    await web.waitForCard(page, 96);
  });
  after(async () => {
    web.checkRequests(requests, site.origin);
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

  test('the check says what the page cannot see, in the check beside the card', async () => {
    const line = await page.evaluate(() => {
      const unseen = document.querySelector('#check .unseen');
      const rect = unseen.getBoundingClientRect();
      return { text: unseen.textContent, shown: rect.width > 0 && rect.height > 0 &&
        getComputedStyle(unseen).visibility === 'visible' };
    });
    assert.deepEqual(line, { text: 'A web page cannot see the screen\'s colour profile or the ' +
      'monitor\'s own settings.', shown: true });
    assert.deepEqual(await findings(page), [NO_PROBLEM]);
  });

  test('pinch zoom shows the warning, and zooming back clears it', async () => {
    const session = await page.createCDPSession();
    try {
      await session.send('Emulation.setPageScaleFactor', { pageScaleFactor: 1.5 });
      await page.waitForFunction(() => window.nivellum.warnings.includes('pinch'),
        { timeout: web.limit(10000) });
      assert.deepEqual(await findings(page),
        ['Pinch zoom is at 150 %: the card is being resampled. Zoom back out to read it.']);
      await session.send('Emulation.setPageScaleFactor', { pageScaleFactor: 1 });
      await page.waitForFunction(() => !window.nivellum.warnings.includes('pinch'),
        { timeout: web.limit(10000) });
      assert.deepEqual(await findings(page), [NO_PROBLEM]);
    } finally {
      await session.detach();
    }
  });

  test('a screen below 24 bits per pixel shows its line, and 24 bits or more clears it',
    async () => {
      const session = await page.createCDPSession();
      const { screenInfos } = await session.send('Emulation.getScreenInfos');
      const { id } = screenInfos.find(({ label }) => label === 'one');
      const depthLine = (bits) => `The screen shows ${bits} bits per pixel: neighbouring ` +
        'levels may look the same.';
      try {
        // The headless screen itself changes, as when the system's display
        // settings do, and the page hears of it without a reload.
        for (const [bits, expected] of [[16, [depthLine(16)]], [18, [depthLine(18)]],
          [30, [NO_PROBLEM]], [16, [depthLine(16)]], [24, [NO_PROBLEM]]]) {
          await session.send('Emulation.updateScreen', { screenId: id, colorDepth: bits });
          assert.equal(await page.evaluate(() => screen.colorDepth), bits);
          await expectFindings(page, expected);
        }
      } finally {
        await session.send('Emulation.updateScreen', { screenId: id, colorDepth: 24 });
        await session.detach();
      }
    });

  test('an HDR screen shows its line, on loading and when it changes', async () => {
    const other = await chromium.browser.newPage();
    const session = await other.createCDPSession();
    const hdr = (on) => session.send('Emulation.setEmulatedMedia',
      { features: on ? [{ name: 'prefers-contrast', value: 'more' }] : [] });
    try {
      // Chromium 156 emulates no dynamic-range (setEmulatedMedia leaves it
      // standard) and has no HDR headless screen, so the page's query is
      // answered by one the protocol emulates: still a real query, with the
      // browser's own change events.
      await other.evaluateOnNewDocument(() => {
        const matchMedia = window.matchMedia.bind(window);
        window.matchMedia = (query) =>
          matchMedia(query === '(dynamic-range: high)' ? '(prefers-contrast: more)' : query);
      });
      const otherRequests = web.watchRequests(other);
      await hdr(true);
      await other.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      await web.waitForCard(other, 96);
      const HDR_LINE = 'The screen is in HDR mode: SDR levels may be remapped.';
      await expectFindings(other, [HDR_LINE]);
      await hdr(false);
      await expectFindings(other, [NO_PROBLEM]);
      await hdr(true);
      await expectFindings(other, [HDR_LINE]);
      web.checkRequests(otherRequests, site.origin);
    } finally {
      await session.detach();
      await other.close();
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

  test('Save at ratio 1 downloads the files that --export writes, apart from the PNG time',
    async () => {
      await web.moveToScreen(page, 0);
      await web.waitForCard(page, 96);
      assert.equal(await page.evaluate(() => devicePixelRatio), 1, 'the ratio');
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
      try {
        await web.within(20000, both, 'the two downloads did not complete');
      } catch (error) {
        const failure = await page.evaluate(() => window.nivellum.error);
        throw failure === null ? error : new Error(`Save failed in the page: ${failure}`);
      } finally {
        await session.detach();
      }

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
