// The web build's size and speed, against its budgets: the site at most
// 800 KB gzipped; the card drawn within 1 s of navigation and within 100 ms of
// a change of ratio, in headless Chromium. Run by scripts/web.sh --bench.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const web = require('../../tests/web/support.cjs');

const build = web.required('NIVELLUM_WEB_BUILD');
process.env.NIVELLUM_WEB_SITE = path.join(build, 'site');
const runs = Number(process.env.NIVELLUM_BENCH_RUNS || 7);

function gzipped(file) {
  return zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length;
}
const kb = (bytes) => (bytes / 1024).toFixed(0) + ' KB';
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const site = path.join(build, 'site');
  let siteRaw = 0;
  let siteGz = 0;
  for (const name of fs.readdirSync(site)) {
    const file = path.join(site, name);
    siteRaw += fs.statSync(file).size;
    siteGz += gzipped(file);
    console.log(`  ${name.padEnd(20)} ${kb(fs.statSync(file).size).padStart(8)} ` +
      `${kb(gzipped(file)).padStart(8)} gzipped`);
  }
  const single = path.join(build, 'nivellum.html');
  console.log(`site: ${kb(siteRaw)}, ${kb(siteGz)} gzipped (budget 800 KB)`);
  console.log(`nivellum.html: ${kb(fs.statSync(single).size)}, ${kb(gzipped(single))} gzipped`);

  const server = await web.serve();
  // Two screens, of ratios 1 and 2: a change of ratio is a move between them.
  const chromium = await web.launchChromium({ screens: true });
  const first = [];
  const change = [];
  try {
    const page = (await chromium.browser.pages())[0];
    const session = await page.createCDPSession();
    await session.send('Network.setCacheDisabled', { cacheDisabled: true });
    for (let i = 0; i < runs; ++i) {
      await page.goto(`${server.origin}/?run=${i}`, { waitUntil: 'load' });
      await web.waitForCard(page, 96);
      first.push(await page.evaluate(() => window.nivellum.firstDrawMs));
      for (const [screen, dpi] of [[1, 192], [0, 96]]) {
        const draws = await page.evaluate(() => window.nivellum.draws);
        await web.moveToScreen(page, screen);
        await web.waitForCard(page, dpi);
        // From the page's news of the new ratio to the card drawn at it.
        const { ratioChangedMs, lastDrawMs, draws: now } = await page.evaluate(() => window.nivellum);
        if (now > draws && ratioChangedMs !== null) change.push(lastDrawMs - ratioChangedMs);
      }
    }
  } finally {
    await chromium.close();
    await server.close();
  }
  console.log(`first card drawn after navigation: median ${median(first).toFixed(0)} ms, ` +
    `slowest ${Math.max(...first).toFixed(0)} ms of ${runs} (budget 1000 ms)`);
  console.log(`drawn again after a change of ratio: median ${median(change).toFixed(1)} ms, ` +
    `slowest ${Math.max(...change).toFixed(1)} ms of ${change.length} (budget 100 ms)`);
  const over = [];
  if (siteGz > 800 * 1024) over.push('size');
  if (median(first) > 1000) over.push('first draw');
  if (median(change) > 100) over.push('ratio change');
  if (over.length) {
    console.log(`over budget: ${over.join(', ')}`);
    process.exitCode = 1;
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
