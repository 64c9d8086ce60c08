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
const noProblemMagnified = (k) => `No problem found: card shown \u00d7${k}, each card pixel ` +
  `${k} \u00d7 ${k} screen pixels (levels exact).`;
const UNSEEN = 'A web page cannot see the system\'s gamma curve or night light, whether the ' +
  'output is full or limited range, the browser\'s colour conversion, the screen\'s colour ' +
  'profile or the monitor\'s own settings: run nivellum --check-display on the computer to ' +
  'have those that a program can see measured.';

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

// The card on the screen equals the native card drawn at the DPI the ratio
// asks for, each pixel replicated k x k where the page magnifies it (or, in
// the strict view, at the screen's own DPI, 1:1).
async function expectExactCard(page, ratio, { strict = false } = {}) {
  const { factor, dpi } = strict ? { factor: 1, dpi: web.dpiFor(ratio) } : web.drawingFor(ratio);
  await web.waitForCard(page, dpi, factor);
  // Chromium keeps the ratio in single precision.
  const actual = await page.evaluate(() => devicePixelRatio);
  assert.ok(Math.abs(actual - ratio) < 1e-6, `device-pixel ratio ${actual}, not ${ratio}`);
  const image = await screenshot(page);
  const card = web.magnify(web.nativeCard(dpi), factor);
  const best = web.matchCard(image, card, await web.cardCorner(page));
  assert.equal(best.count, 0, `${best.count} of ${card.width * card.height} pixels differ from ` +
    `the native card at ${dpi} DPI shown x${factor}`);
  return { factor, dpi };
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

// Ratios 1 to 1.5 and the zooms show the card 1:1 at the screen's DPI, as
// ever; from 1.75 it is drawn at DPI / k and shown k x k.
const cases = [1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.5, 4]
  .map((scale) => ({ name: `device scale factor ${scale}`, scale, ratio: scale }))
  .concat([
    { name: 'browser zoom 67 %', zoom: 2 / 3, ratio: 2 / 3 },
    { name: 'browser zoom 150 %', zoom: 1.5, ratio: 1.5 },
  ]);

describe('the card equals the native card at the DPI its ratio asks for', () => {
  for (const { name, scale, zoom, ratio } of cases) {
    test(name, async () => {
      const chromium = await web.launchChromium({ scale, zoom });
      try {
        const { page, requests } = await open(chromium.browser);
        const { factor, dpi } = await expectExactCard(page, ratio);
        assert.deepEqual(await page.evaluate(() => window.nivellum.warnings), []);
        assert.deepEqual(await findings(page),
          [factor === 1 ? NO_PROBLEM : noProblemMagnified(factor)]);
        const shown = factor === 1 ? '' : ` and shown \u00d7${factor}`;
        const screenPixels = `${web.WIDTH * factor} \u00d7 ${web.HEIGHT * factor} screen pixels.`;
        assert.equal(await page.$eval('#drawn', (p) => p.textContent),
          `Drawn at ${dpi} DPI${shown} for device-pixel ratio ${Number(ratio.toFixed(3))}` +
          (ratio === 1 ? '' : ' (the screen\'s scale times the browser\'s zoom)') +
          `: ${screenPixels}`);
        assert.equal(await page.$eval('#saved', (p) => p.textContent), 'The files saved hold the ' +
          `card as drawn: 400 \u00d7 450 pixels, its labels at ${dpi} DPI` +
          (factor === 1 ? '.' : ', not magnified.'));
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
          const { factor, dpi } = web.drawingFor(ratio);
          await web.waitForCard(page, dpi, factor);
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
          const shown = [web.WIDTH * factor, web.HEIGHT * factor];
          assert.deepEqual(layout.backing, shown, 'the backing store');
          assert.deepEqual(layout.drawn, shown, 'the box the card was drawn in');
          assert.deepEqual(layout.box, shown, 'the canvas in device pixels');
          assert.ok(layout.scroll[0] > layout.view[0] && layout.scroll[1] > layout.view[1],
            `the document (${layout.scroll}) is larger than the viewport (${layout.view})`);

          const card = web.magnify(web.nativeCard(dpi), factor);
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
              `pixels shown differ from the native card at ${dpi} DPI shown x${factor}`);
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

// Without devicePixelContentBoxSize (Safari) the canvas is observed in CSS
// pixels, which a zoom leaves as they were: only the page's media query on
// the ratio hears of the change.
test('without devicePixelContentBoxSize, each zoom in turn still draws the card again',
  async () => {
    const chromium = await web.launchChromium({ zoomable: true });
    try {
      const page = (await chromium.browser.pages())[0];
      await page.evaluateOnNewDocument(() => {
        delete ResizeObserverEntry.prototype.devicePixelContentBoxSize;
      });
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      await web.waitForCard(page, 96);
      for (const zoom of [1.5, 1.25, 2 / 3, 1]) {
        await chromium.setZoom(zoom);
        await web.waitForCard(page, web.dpiFor(zoom));
      }
    } finally {
      await chromium.close();
    }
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
    assert.deepEqual(line, { text: UNSEEN, shown: true });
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
    assert.deepEqual(await expectExactCard(page, 2), { factor: 2, dpi: 96 });
    assert.ok(await page.evaluate(() => window.nivellum.draws) > draws);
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
        // Nothing it saw says how many screen pixels the card takes.
        assert.equal(await other.$eval('#drawn', (p) => p.textContent),
          'Drawn at 96 DPI for device-pixel ratio 1.');
      } finally {
        await other.close();
      }
    });
});

// Waits until folder holds the finished download name (Chromium writes a
// .crdownload first and renames it when done).
async function waitForDownload(folder, name, page) {
  const file = path.join(folder, name);
  const deadline = Date.now() + web.limit(15000);
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) {
      const failure = await page.evaluate(() => window.nivellum.error);
      throw new Error(`${name} was not downloaded into ${folder} (it holds ` +
        `${JSON.stringify(fs.readdirSync(folder))}; the page's error: ${failure})`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return fs.readFileSync(file);
}

// The card's pixels in an 8-bit BMP of it, rows from the top.
function bmpPixels(bytes) {
  const offset = bytes.readUInt32LE(10);
  assert.equal(bytes.readInt32LE(18), web.WIDTH, 'the BMP\'s width');
  assert.equal(bytes.readInt32LE(22), web.HEIGHT, 'the BMP\'s height, rows from the bottom');
  const rows = [];
  for (let y = web.HEIGHT - 1; y >= 0; --y) {
    rows.push(bytes.subarray(offset + y * web.WIDTH, offset + (y + 1) * web.WIDTH));
  }
  return Buffer.concat(rows);
}

// Save as a user's browser does it: no download behaviour set over the
// DevTools protocol, which would let through what a normal profile holds
// back behind its "Download multiple files" prompt.
describe('Save, in a profile that saves downloads without asking', () => {
  for (const ratio of [1, 1.5, 2]) {
    test(`at ratio ${ratio} each button saves its file, the card as drawn`, async () => {
      const downloads = web.tempDir('downloads');
      const chromium = await web.launchChromium({ scale: ratio, downloads });
      try {
        const { page } = await open(chromium.browser);
        const { factor, dpi } = web.drawingFor(ratio);
        await web.waitForCard(page, dpi, factor);
        const buttons = await page.$$eval('.save button', (list) => list.map((button) => {
          const rect = button.getBoundingClientRect();
          return { id: button.id, text: button.textContent, size: [rect.width, rect.height] };
        }));
        assert.deepEqual(buttons.map(({ id, text }) => [id, text]),
          [['save-png', 'Save grey.png'], ['save-bmp', 'Save grey.bmp']]);
        for (const { id, size } of buttons) {
          assert.ok(size[0] >= 44 && size[1] >= 44, `#${id} is ${size} CSS pixels, less than 44`);
        }
        await page.click('#save-png');
        const png = await waitForDownload(downloads, 'grey.png', page);
        await page.click('#save-bmp');
        const bmp = await waitForDownload(downloads, 'grey.bmp', page);
        assert.deepEqual(fs.readdirSync(downloads).sort(), ['grey.bmp', 'grey.png']);
        assert.ok(bmpPixels(bmp).equals(web.nativeCard(dpi).data),
          `grey.bmp holds the native card at ${dpi} DPI, not magnified`);
        if (ratio !== 1) return;
        // At ratio 1 the files are those of the program's own export.
        const exported = web.tempDir('export');
        execFileSync(web.required('NIVELLUM_PROGRAM'), ['--export', exported]);
        const written = (name) => fs.readFileSync(path.join(exported, name));
        assert.ok(bmp.equals(written('grey.bmp')), 'grey.bmp');
        const withoutTime = (bytes) => web.pngChunks(bytes).filter(([type]) => type !== 'tIME');
        const savedChunks = withoutTime(png);
        assert.deepEqual(savedChunks.map(([type]) => type),
          withoutTime(written('grey.png')).map(([type]) => type));
        assert.ok(Buffer.concat(savedChunks.map(([, bytes]) => bytes)).equals(
          Buffer.concat(withoutTime(written('grey.png')).map(([, bytes]) => bytes))), 'grey.png');
        assert.equal(web.pngChunks(png).filter(([type]) => type === 'tIME').length, 1);
      } finally {
        await chromium.close();
      }
    });
  }
});

describe('the switch between the magnified card and strict 1:1', () => {
  test('at ratio 2: strict shows the 192-DPI card 1:1, is remembered, and magnified comes back',
    async () => {
      const chromium = await web.launchChromium({ scale: 2 });
      try {
        const { page, requests } = await open(chromium.browser);
        await expectExactCard(page, 2);
        assert.deepEqual(await page.evaluate(() => window.nivellum.notes), []);
        await page.click('input[value="strict"]');
        assert.deepEqual(await expectExactCard(page, 2, { strict: true }), { factor: 1, dpi: 192 });
        await expectFindings(page, [NO_PROBLEM]);
        assert.deepEqual(await page.$$eval('#notes li', (items) => items.map((i) => i.textContent)),
          ['Strictly 1:1 at 192 DPI, the labels run into one another; the magnified view keeps ' +
            'them apart.']);
        // The next visit.
        await page.reload({ waitUntil: 'load', timeout: web.limit(30000) });
        await expectExactCard(page, 2, { strict: true });
        assert.equal(await page.$eval('input[value="strict"]', (input) => input.checked), true);
        await page.click('input[value="magnified"]');
        await expectExactCard(page, 2);
        await expectFindings(page, [noProblemMagnified(2)]);
        await page.reload({ waitUntil: 'load', timeout: web.limit(30000) });
        await expectExactCard(page, 2);
        web.checkRequests(requests, site.origin);
      } finally {
        await chromium.close();
      }
    });

  // 1.1 asks for 105.6 DPI, taken to the nearest whole DPI as the program does.
  for (const ratio of [1.1, 1.5]) {
    test(`at ratio ${ratio} the strict view draws the very same card`, async () => {
      const chromium = await web.launchChromium({ scale: ratio });
      try {
        const { page } = await open(chromium.browser);
        await expectExactCard(page, ratio);
        await page.click('input[value="strict"]');
        await page.waitForFunction(() => window.nivellum.view === 'strict' &&
          window.nivellum.draws > 1, { timeout: web.limit(10000) });
        assert.deepEqual(await expectExactCard(page, ratio, { strict: true }),
          { factor: 1, dpi: web.dpiFor(ratio) });
        assert.deepEqual(await page.evaluate(() => window.nivellum.notes), []);
      } finally {
        await chromium.close();
      }
    });
  }
});

// DevTools' device mode: the page is told of ratio 3 while the screen it is
// shown on has 1 device pixel per CSS pixel.
describe('ratio emulation, as in DevTools\' device mode', () => {
  test('the check says the card is not shown whole, with what it measured', async () => {
    const chromium = await web.launchChromium();
    try {
      const page = (await chromium.browser.pages())[0];
      const session = await page.createCDPSession();
      await session.send('Emulation.setDeviceMetricsOverride',
        { width: 0, height: 0, deviceScaleFactor: 3, mobile: false });
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      await page.waitForFunction(() => window.nivellum.warnings.includes('whole'),
        { timeout: web.limit(10000) });
      const state = await page.evaluate(() => window.nivellum);
      assert.equal(state.settled, false);
      const pair = (values) => values.map((n) => Number(n.toFixed(2))).join(' \u00d7 ');
      assert.ok(state.shown[0] < web.WIDTH && state.shown[1] < web.HEIGHT, `shown ${state.shown}`);
      assert.deepEqual(await findings(page), ['The card is not shown whole at 2 \u00d7 2 ' +
        `screen pixels per card pixel: ${pair(state.shown)} of its 400 \u00d7 450 pixels are ` +
        'shown, in a ' +
        `backing store of ${pair(state.backing)} for a canvas of ${pair(state.css)} CSS pixels ` +
        'at device-pixel ratio 3. The browser may be emulating another screen or hiding its real ' +
        'ratio.']);
      // The canvas the browser gives is the screen's device pixels, not the
      // emulated ones.
      assert.deepEqual(state.backing, await page.evaluate(() => {
        const rect = document.getElementById('card').getBoundingClientRect();
        return [Math.round(rect.width), Math.round(rect.height)];
      }));
      assert.doesNotMatch(await page.$eval('#drawn', (p) => p.textContent), /screen pixels/);
      await session.detach();
    } finally {
      await chromium.close();
    }
  });
});

describe('forced colours and a wide-gamut screen', () => {
  test('the surround stays black under forced colours, and each says so in the check',
    async () => {
      const chromium = await web.launchChromium();
      try {
        const { page } = await open(chromium.browser);
        await expectExactCard(page, 1);
        const session = await page.createCDPSession();
        const FORCED = 'Forced colours (high contrast) are on: the card and its black surround ' +
          'keep their levels; the rest of the page takes your colours.';
        const GAMUT = 'The screen has a wide colour gamut (P3): the browser converts the card\'s ' +
          'sRGB greys for it, which a page cannot check.';
        const notes = () => page.$$eval('#notes li', (items) => items.map((i) => i.textContent));
        for (const [features, expected] of [
          [[{ name: 'forced-colors', value: 'active' }, { name: 'prefers-color-scheme',
            value: 'light' }], [FORCED]],
          [[{ name: 'color-gamut', value: 'p3' }], [GAMUT]],
          [[], []]]) {
          await session.send('Emulation.setEmulatedMedia', { features });
          await page.waitForFunction((lines) => JSON.stringify([...document.querySelectorAll(
            '#notes li')].map((i) => i.textContent)) === lines, { timeout: web.limit(10000) },
          JSON.stringify(expected)).catch(async (error) => {
            assert.deepEqual(await notes(), expected);
            throw error;
          });
          assert.deepEqual(await findings(page), [NO_PROBLEM]);
          // The card exact, and the surround's band around it black.
          const image = await screenshot(page);
          const corner = await web.cardCorner(page);
          const best = web.matchCard(image, web.nativeCard(96), corner);
          assert.equal(best.count, 0, `${best.count} pixels of the card differ`);
          const band = [];
          for (let x = best.left - 12; x < best.left + web.WIDTH + 12; ++x) {
            for (const y of [best.top - 8, best.top + web.HEIGHT + 8]) {
              const at = (y * image.width + x) * image.channels;
              if (image.data[at] + image.data[at + 1] + image.data[at + 2] !== 0) band.push([x, y]);
            }
          }
          assert.deepEqual(band.slice(0, 5), [], `${band.length} pixels of the surround not black`);
        }
        await session.detach();
      } finally {
        await chromium.close();
      }
    });
});

// The module's own failure reaches the page's check as its message: a ratio
// so large that the label font cannot be sized.
describe('a card the module cannot draw', () => {
  test('the check says why, and Save says there is no card to save', async () => {
    const chromium = await web.launchChromium();
    try {
      const page = (await chromium.browser.pages())[0];
      await page.evaluateOnNewDocument(() => {
        Object.defineProperty(window, 'devicePixelRatio', { get: () => 400 });
      });
      await page.goto(site.origin + '/', { waitUntil: 'load', timeout: web.limit(30000) });
      await page.waitForFunction(() => window.nivellum.error !== null,
        { timeout: web.limit(10000) });
      const [line] = await findings(page);
      assert.match(line, /^The card cannot be drawn: Font ".+" is too large$/);
      assert.equal(await page.evaluate(() => window.nivellum.draws), 0);
      await page.click('#save-png');
      await expectFindings(page, ['The card cannot be saved: No card has been drawn']);
    } finally {
      await chromium.close();
    }
  });
});
