// The label face the module carries is cut to the card's glyphs: the native
// helper, given only the cut face, draws at every DPI the very card it draws
// with the whole face, so the cut kept every outline, metric and hint the
// labels use.
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const web = require('./support.cjs');

// A fontconfig file whose only font is the cut face.
function cutFaceConfig() {
  const dir = web.tempDir('cut-face');
  const fonts = path.join(dir, 'fonts');
  fs.mkdirSync(fonts);
  fs.copyFileSync(web.required('NIVELLUM_WEB_LABEL_FACE'), path.join(fonts, 'DejaVuSans-Bold.ttf'));
  const config = path.join(dir, 'fonts.conf');
  fs.writeFileSync(config, `<?xml version="1.0"?>\n<fontconfig><dir>${fonts}</dir>` +
    `<cachedir>${path.join(dir, 'cache')}</cachedir></fontconfig>\n`);
  return { config, face: path.join(fonts, 'DejaVuSans-Bold.ttf') };
}

test('the cut face is a small part of the whole one', () => {
  const cut = fs.statSync(web.required('NIVELLUM_WEB_LABEL_FACE')).size;
  const whole = fs.statSync(web.required('NIVELLUM_WEB_FACE')).size;
  assert.ok(cut * 20 < whole, `the cut face is ${cut} bytes of the whole face's ${whole}`);
});

test('the card drawn with the cut face equals the card drawn with the whole face, ' +
  'at every DPI from 48 to 480', () => {
  const { config, face } = cutFaceConfig();
  const out = path.join(web.tempDir('cut-card'), 'card.pgm');
  const differing = [];
  for (let dpi = 48; dpi <= 480; ++dpi) {
    const run = spawnSync(web.required('NIVELLUM_CARD_AT_DPI'), [String(dpi), out],
      { encoding: 'utf8', env: { ...process.env, FONTCONFIG_FILE: config } });
    assert.equal(run.status, 0, `nivellum-card-at-dpi ${dpi} with the cut face: ${run.stderr}`);
    assert.equal(run.stdout.trim(), face, 'the face the helper drew with');
    if (!web.readPgm(out).data.equals(web.nativeCard(dpi).data)) differing.push(dpi);
  }
  assert.deepEqual(differing, [], 'DPIs at which the cut face draws another card');
});
