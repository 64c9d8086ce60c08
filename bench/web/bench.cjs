// The web build's size and speed, against its budgets: the site at most
// 400 KB gzipped; the card drawn within 300 ms of navigation and within 100 ms of
// a change of ratio, in headless Chromium. Every run is judged, not the
// median. Run by scripts/web.sh --bench; NIVELLUM_BENCH_RUNS navigations
// (default 7), each followed by four changes of ratio.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const zlib = require('node:zlib');
const web = require('../../tests/web/support.cjs');

const build = web.required('NIVELLUM_WEB_BUILD');
process.env.NIVELLUM_WEB_SITE = path.join(build, 'site');
const runs = Number(process.env.NIVELLUM_BENCH_RUNS || 7);
const FIRST_BUDGET = 300;
const SIZE_BUDGET = 400 * 1024;
const CHANGE_BUDGET = 100;

function gzipped(file) {
  return zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length;
}
const kb = (bytes) => (bytes / 1024).toFixed(0) + ' KB';
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const summary = (values, digits = 0) => `median ${median(values).toFixed(digits)} ms, ` +
  `slowest ${Math.max(...values).toFixed(digits)} ms of ${values.length}`;

// The wall clock in milliseconds, as node and the page each read it.
const nodeClock = () => performance.timeOrigin + performance.now();
// The page's clock minus node's, from the quickest of a few round trips; a
// time in the page is known to node within the returned error.
async function clockOffset(page) {
  let best = { offset: 0, error: Infinity };
  for (let i = 0; i < 5; ++i) {
    const before = nodeClock();
    const pageTime = await page.evaluate(() => performance.timeOrigin + performance.now());
    const after = nodeClock();
    const error = (after - before) / 2;
    if (error < best.error) best = { offset: pageTime - (before + after) / 2, error };
  }
  return best;
}

async function main() {
  const site = path.join(build, 'site');
  let siteGz = 0;
  let siteRaw = 0;
  for (const name of fs.readdirSync(site)) {
    const file = path.join(site, name);
    siteRaw += fs.statSync(file).size;
    siteGz += gzipped(file);
    console.log(`  ${name.padEnd(20)} ${kb(fs.statSync(file).size).padStart(8)} ` +
      `${kb(gzipped(file)).padStart(8)} gzipped`);
  }
  const single = path.join(build, 'nivellum.html');
  console.log(`site: ${kb(siteRaw)}, ${kb(siteGz)} gzipped (budget ${kb(SIZE_BUDGET)})`);
  console.log(`nivellum.html: ${kb(fs.statSync(single).size)}, ${kb(gzipped(single))} gzipped`);

  const server = await web.serve();
  // Two screens, of ratios 1 and 2, and the browser's zoom: a change of ratio
  // is a move between the screens or a zoom.
  const chromium = await web.launchChromium({ screens: true, zoomable: true });
  const changes = [
    { name: 'moved to the screen of ratio 2', dpi: 96, factor: 2,
      make: (page) => web.moveToScreen(page, 1) },
    { name: 'moved back to ratio 1', dpi: 96, make: (page) => web.moveToScreen(page, 0) },
    { name: 'zoomed to 150 %', dpi: 144, make: () => chromium.setZoom(1.5) },
    { name: 'zoomed back to 100 %', dpi: 96, make: () => chromium.setZoom(1) },
  ];
  const first = [];
  const fromChange = [];
  const fromEvent = [];
  const drawing = [];
  let clockError = 0;
  try {
    const page = (await chromium.browser.pages())[0];
    const session = await page.createCDPSession();
    await session.send('Network.setCacheDisabled', { cacheDisabled: true });
    for (let i = 0; i < runs; ++i) {
      await page.goto(`${server.origin}/?run=${i}`, { waitUntil: 'load' });
      await web.waitForCard(page, 96);
      // The page's clock starts at navigation.
      first.push(await page.evaluate(() => window.nivellum.firstDrawMs));
      for (const change of changes) {
        const draws = await page.evaluate(() => window.nivellum.draws);
        const clock = await clockOffset(page);
        clockError = Math.max(clockError, clock.error);
        const started = nodeClock() + clock.offset;
        await change.make(page);
        await web.waitForCard(page, change.dpi, change.factor || 1);
        const state = await page.evaluate(() => ({ origin: performance.timeOrigin,
          ...window.nivellum }));
        if (state.draws === draws) throw new Error(`${change.name}: the card was not drawn again`);
        const time = state.origin + state.lastDrawMs - started;
        fromChange.push(time);
        fromEvent.push(state.lastDrawMs - state.ratioChangedMs);
        drawing.push(state.drawCostMs);
        (change.times ||= []).push(time);
        (change.draws ||= []).push(state.drawCostMs);
      }
    }
  } finally {
    await chromium.close();
    await server.close();
  }
  console.log(`first card drawn, from navigation: ${summary(first)} (budget ${FIRST_BUDGET} ms)`);
  console.log(`card drawn again after a change of ratio (window moved to another screen, or ` +
    `zoomed), from the change: ${summary(fromChange, 1)} (budget ${CHANGE_BUDGET} ms; the ` +
    `page's clock read within ${clockError.toFixed(1)} ms)`);
  console.log(`  from the page's news of it (the media query's change event): ` +
    `${summary(fromEvent, 1)}`);
  console.log(`  the draw itself: ${summary(drawing, 1)}`);
  for (const { name, times, draws } of changes) {
    console.log(`  ${name}: from the change ${summary(times, 1)}; the draw ${summary(draws, 1)}`);
  }
  const over = [];
  if (siteGz > SIZE_BUDGET) over.push('size');
  if (Math.max(...first) > FIRST_BUDGET) over.push('first draw');
  if (Math.max(...fromChange) > CHANGE_BUDGET) over.push('change of ratio');
  if (over.length) {
    console.log(`over budget: ${over.join(', ')}`);
    process.exitCode = 1;
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
