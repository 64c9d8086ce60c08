// What the browser tests share: the page served on 127.0.0.1, the browsers
// started the way the tests need them, PNG and PGM decoding, the native card
// at any DPI, and the search for the card in a screenshot.
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');

const WIDTH = 400;
const HEIGHT = 450;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (scripts/web.sh --test sets it)`);
  return value;
}

// Every time limit is scaled, as in the other tests.
const factor = Number(process.env.NIVELLUM_TIMEOUT_FACTOR || 1);
function limit(ms) {
  return ms * factor;
}

// Waits for promise for at most limit(ms), then fails with message.
async function within(ms, promise, message) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(message)), limit(ms));
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Scratch folders, removed when the test file's process ends.
const scratch = [];
process.on('exit', () => {
  for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true });
});
function tempDir(what) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `nivellum-web-${what}-`));
  scratch.push(dir);
  return dir;
}

// The page's DPI at a ratio, as the program takes the screen's DPI.
function dpiFor(ratio) {
  return Math.round(96 * ratio);
}

// Where the labels at the screen's DPI would touch, cross the seam or be cut,
// the card is drawn at DPI / k and each pixel shown k x k. The factors and
// DPIs worked by hand from DejaVu Sans Bold's tables (cell height against the
// row pitch of 25): device-pixel ratio, k, the DPI the card is drawn at.
const MAGNIFIED = [[1.75, 2, 84], [2, 2, 96], [2.25, 2, 108], [2.5, 2, 120], [2.75, 2, 132],
  [3, 2, 144], [3.5, 3, 112], [4, 3, 128]];
// { factor, dpi } of the card the page shows at ratio, magnified where it may.
function drawingFor(ratio) {
  const magnified = MAGNIFIED.find(([r]) => Math.abs(r - ratio) < 1e-6);
  if (magnified) return { factor: magnified[1], dpi: magnified[2] };
  assert.ok(ratio <= 1.5 + 1e-6, `no hand-worked factor for ratio ${ratio}`);
  return { factor: 1, dpi: dpiFor(ratio) };
}

// The card with each pixel replicated k x k.
function magnify(card, k) {
  if (k === 1) return card;
  const width = card.width * k;
  const data = Buffer.alloc(width * card.height * k);
  for (let y = 0; y < card.height * k; ++y) {
    for (let x = 0; x < width; ++x) {
      data[y * width + x] = card.data[Math.floor(y / k) * card.width + Math.floor(x / k)];
    }
  }
  return { width, height: card.height * k, data };
}

// --- images -----------------------------------------------------------------

// Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what the browsers'
// screenshots are) to { width, height, channels, data }.
function decodePng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'PNG signature');
  let at = 8;
  let header = null;
  const idat = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8],
        colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + length;
  }
  assert.ok(header, 'IHDR');
  assert.equal(header.depth, 8, 'bit depth');
  assert.equal(header.interlace, 0, 'interlace');
  const channels = { 2: 3, 6: 4 }[header.colour];
  assert.ok(channels, `colour type ${header.colour}`);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = header.width * channels;
  const data = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = data.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? data.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up[x];
      const c = x >= channels ? up[x - channels] : 0;
      let value = line[x];
      switch (filter) {
        case 0: break;
        case 1: value += a; break;
        case 2: value += b; break;
        case 3: value += (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new Error(`PNG filter ${filter}`);
      }
      out[x] = value & 255;
    }
  }
  return { width: header.width, height: header.height, channels, data };
}

// The chunks of a PNG file as [type, bytes including length and CRC].
function pngChunks(bytes) {
  const chunks = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    chunks.push([bytes.toString('latin1', at + 4, at + 8), bytes.subarray(at, at + 12 + length)]);
    at += 12 + length;
  }
  return chunks;
}

function readPgm(file) {
  const bytes = fs.readFileSync(file);
  const match = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.toString('latin1', 0, 32));
  assert.ok(match, `${file} is not an 8-bit PGM`);
  return { width: Number(match[1]), height: Number(match[2]),
    data: bytes.subarray(match[0].length) };
}

// The card as the native program draws it at dpi, from the helper of the
// regular build, its labels in the face the page embeds.
const nativeCards = new Map();
function nativeCard(dpi) {
  if (!nativeCards.has(dpi)) {
    const file = path.join(tempDir('native'), `card-${dpi}.pgm`);
    const run = spawnSync(required('NIVELLUM_CARD_AT_DPI'), [String(dpi), file],
      { encoding: 'utf8' });
    assert.equal(run.status, 0, `nivellum-card-at-dpi ${dpi}: ${run.stderr}`);
    assert.equal(fs.realpathSync(run.stdout.trim()), fs.realpathSync(required('NIVELLUM_WEB_FACE')),
      'the native card\'s label face');
    const card = readPgm(file);
    assert.equal(card.width, WIDTH);
    assert.equal(card.height, HEIGHT);
    nativeCards.set(dpi, card);
  }
  return nativeCards.get(dpi);
}

// Counts the pixels of image (RGB or RGBA) at left, top that differ from the
// grey card; a pixel outside the image counts as differing, unless only the
// visible part is compared.
function differences(image, card, left, top, visibleOnly = false) {
  let count = 0;
  for (let y = 0; y < card.height; ++y) {
    for (let x = 0; x < card.width; ++x) {
      const ix = left + x;
      const iy = top + y;
      const grey = card.data[y * card.width + x];
      if (ix < 0 || iy < 0 || ix >= image.width || iy >= image.height) {
        if (!visibleOnly) ++count;
        continue;
      }
      const at = (iy * image.width + ix) * image.channels;
      if (image.data[at] !== grey || image.data[at + 1] !== grey || image.data[at + 2] !== grey) {
        ++count;
      }
    }
  }
  return count;
}

// Finds the card near where the page says it is (the corner snaps to a
// device pixel, so a pixel or two either way) and returns the fewest
// differing pixels and where. With visibleOnly, the card may reach past the
// image's edges, and only what the image shows of it is compared (visible:
// how many pixels that is).
function matchCard(image, card, near, visibleOnly = false) {
  let best = { count: Infinity, left: 0, top: 0 };
  for (let dy = -3; dy <= 3; ++dy) {
    for (let dx = -3; dx <= 3; ++dx) {
      const left = Math.round(near.left) + dx;
      const top = Math.round(near.top) + dy;
      const count = differences(image, card, left, top, visibleOnly);
      if (count < best.count) best = { count, left, top };
      if (count === 0) break;
    }
    if (best.count === 0) break;
  }
  const overlap = (start, length, size) => Math.max(0, Math.min(start + length, size) - Math.max(start, 0));
  best.visible = overlap(best.left, card.width, image.width) * overlap(best.top, card.height, image.height);
  return best;
}

// --- the page ---------------------------------------------------------------

function siteDir() {
  return required('NIVELLUM_WEB_SITE');
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript',
  '.wasm': 'application/wasm' };

// Serves the site on 127.0.0.1 and logs every request it gets, for
// checkServed.
async function serve() {
  const root = siteDir();
  const requests = [];
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    const name = pathname === '/' ? 'index.html' : decodeURIComponent(pathname.slice(1));
    const file = path.join(root, name);
    const found = file.startsWith(root + path.sep) && fs.existsSync(file);
    requests.push({ url: request.url, name, found });
    if (!found) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The pages served asked for the site's files, each of them, and for nothing
// the site lacks.
function checkServed(site) {
  assert.deepEqual(site.requests.filter(({ found }) => !found).map(({ url }) => url), [],
    'requests for files the site does not have');
  assert.deepEqual([...new Set(site.requests.map(({ name }) => name))].sort(),
    fs.readdirSync(siteDir()).sort(), 'the files the pages asked for');
}

// Records the URL of every request a page makes, for checkRequests.
function watchRequests(page) {
  const urls = [];
  page.on('request', (request) => urls.push(request.url()));
  return urls;
}

// No request of a page left origin (data: URLs, and blob: URLs of origin, are
// the page's own); and requests were seen at all, the module among them.
function checkRequests(urls, origin) {
  assert.ok(urls.includes(origin + '/nivellum-card.wasm'), `the module among ${urls}`);
  assert.deepEqual(urls.filter((url) => !url.startsWith(origin + '/') &&
    !url.startsWith('data:') && !url.startsWith('blob:' + origin + '/')), [],
  'requests outside the page\'s origin');
}

// Two screens side by side, of ratios 1 and 2, for a window to move between;
// each 1000 CSS pixels square (a screen's size is in its device pixels), so
// that the window keeps its size and the whole card stays in view.
const SCREENS = "--screen-info={0,0 1000x1000 label='one' devicePixelRatio=1}" +
  "{1000,0 2000x2000 label='two' devicePixelRatio=2}";

// An extension that zooms a tab as the browser's own zoom does
// (chrome.tabs.setZoom): the DevTools protocol has no command for it, and
// headless Chromium takes no zoom keys.
function zoomExtension() {
  const dir = tempDir('zoom-extension');
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ manifest_version: 3,
    name: 'Zoom for the tests', version: '1', background: { service_worker: 'worker.js' } }));
  fs.writeFileSync(path.join(dir, 'worker.js'), '');
  return dir;
}

// Chromium at a device scale factor, or at a browser zoom set as the
// profile's default zoom (a zoom level is log base 1.2 of the factor), or on
// the first of two screens (see moveToScreen). With zoomable, setZoom(factor)
// zooms the active tab while its page is open. With downloads, the profile
// saves downloads into that folder without asking, as a browser set up so
// does, and the DevTools protocol leaves downloads as the browser handles
// them (its multiple-download blocker included).
async function launchChromium({ scale = 1, zoom = 1, screens = false, zoomable = false,
  downloads = null } = {}) {
  const profile = tempDir('chromium');
  const preferences = {};
  if (zoom !== 1) {
    preferences.partition = { default_zoom_level: { x: Math.log(zoom) / Math.log(1.2) } };
  }
  if (downloads) {
    preferences.download = { default_directory: downloads, prompt_for_download: false,
      directory_upgrade: true };
  }
  if (Object.keys(preferences).length > 0) {
    fs.mkdirSync(path.join(profile, 'Default'));
    fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(preferences));
  }
  const browser = await puppeteer.launch({
    executablePath: process.env.NIVELLUM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    defaultViewport: null,
    userDataDir: profile,
    timeout: limit(60000),
    protocolTimeout: limit(60000),
    // Extensions are installed over the pipe.
    pipe: zoomable,
    enableExtensions: zoomable,
    args: ['--headless=new', '--no-sandbox', '--force-color-profile=srgb', '--disable-gpu',
      screens ? SCREENS : `--force-device-scale-factor=${scale}`, '--window-size=900,900',
      '--hide-scrollbars'],
  });
  const chromium = { browser, close: () => browser.close() };
  if (zoomable) {
    try {
      const id = await browser.installExtension(zoomExtension());
      const target = await browser.waitForTarget(
        (t) => t.type() === 'service_worker' && t.url().startsWith(`chrome-extension://${id}/`),
        { timeout: limit(30000) });
      const worker = await target.worker();
      chromium.setZoom = (factor) => worker.evaluate(async (zoomFactor) => {
        const [tab] = await chrome.tabs.query({ active: true });
        await chrome.tabs.setZoom(tab.id, zoomFactor);
      }, factor);
    } catch (error) {
      await browser.close();
      throw error;
    }
  }
  return chromium;
}

// Sizes the page's window so that its viewport is width x height CSS pixels.
async function resizeViewport(page, width, height) {
  const session = await page.createCDPSession();
  try {
    const { windowId, bounds } = await session.send('Browser.getWindowForTarget');
    // The window's frame is what its bounds hold beyond the viewport.
    const [viewWidth, viewHeight] = await page.evaluate(() => [innerWidth, innerHeight]);
    await session.send('Browser.setWindowBounds', { windowId, bounds: {
      width: bounds.width - viewWidth + width, height: bounds.height - viewHeight + height } });
  } finally {
    await session.detach();
  }
  await page.waitForFunction((w, h) => innerWidth === w && innerHeight === h,
    { timeout: limit(10000) }, width, height);
}

// Moves the page's window onto screen 0 (ratio 1) or 1 (ratio 2) of a
// browser started with screens: a real change of ratio, as when a window is
// dragged to another monitor. The window keeps its size in device pixels, as
// Chromium moves it, and is then given back its 900 x 900 CSS pixels.
async function moveToScreen(page, screen) {
  const session = await page.createCDPSession();
  try {
    const { windowId } = await session.send('Browser.getWindowForTarget');
    await session.send('Browser.setWindowBounds',
      { windowId, bounds: { left: screen * 1000 + 20, top: 20 } });
    await page.waitForFunction((ratio) => devicePixelRatio === ratio,
      { timeout: limit(10000) }, screen + 1);
    await session.send('Browser.setWindowBounds', { windowId, bounds: { width: 900, height: 900 } });
    await page.waitForFunction(() => outerHeight === 900, { timeout: limit(10000) });
  } finally {
    await session.detach();
  }
}

async function launchFirefox({ scale = 1, prefs = {} } = {}) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.NIVELLUM_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    defaultViewport: null,
    timeout: limit(90000),
    protocolTimeout: limit(90000),
    args: ['--width=900', '--height=900'],
    extraPrefsFirefox: { 'layout.css.devPixelsPerPx': String(scale), ...prefs },
  });
  return { browser, close: () => browser.close() };
}

// Waits until the page has drawn the card at dpi, each pixel factor x factor,
// into a backing store sized for the present ratio.
async function waitForCard(page, dpi, factor = 1) {
  try {
    await page.waitForFunction(
      (expected, k) => window.nivellum && window.nivellum.dpi === expected &&
        window.nivellum.factor === k && window.nivellum.settled,
      { timeout: limit(30000), polling: 'raf' }, dpi, factor);
  } catch (error) {
    const state = await page.evaluate(() => JSON.stringify(window.nivellum)).catch(() => null);
    throw new Error(`the card drawn at ${dpi} DPI shown x${factor}, settled, did not come ` +
      `(${error.message}); the page's state: ${state}`);
  }
}

// The canvas's top-left corner in device pixels of the viewport.
async function cardCorner(page) {
  return page.evaluate(() => {
    const rect = document.getElementById('card').getBoundingClientRect();
    return { left: rect.left * devicePixelRatio, top: rect.top * devicePixelRatio };
  });
}

module.exports = {
  WIDTH, HEIGHT, limit, within, tempDir, dpiFor, drawingFor, magnify, decodePng, pngChunks,
  readPgm, nativeCard, matchCard, differences, serve, checkServed, watchRequests, checkRequests,
  launchChromium, resizeViewport, launchFirefox, moveToScreen, waitForCard, cardCorner, required,
};
