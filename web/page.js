// The page around the card module: it sizes the canvas so that each card
// pixel is one device pixel (or k x k of them, where the screen's DPI would
// make the labels run into each other and the module magnifies the card), has
// the program's renderer draw the card for the screen's DPI, draws it again
// whenever the ratio of device to CSS pixels changes, and says beside the
// card what it measured, and what keeps the card from being seen 1:1.
'use strict';
(function () {
  const WIDTH = 400;
  const HEIGHT = 450;
  const VIEW_KEY = 'nivellum.view';
  const canvas = document.getElementById('card');
  const findings = document.getElementById('findings');
  const notes = document.getElementById('notes');
  const drawn = document.getElementById('drawn');
  const saved = document.getElementById('saved');
  const saveButtons = [
    [document.getElementById('save-png'), 'grey.png', 'image/png'],
    [document.getElementById('save-bmp'), 'grey.bmp', 'image/bmp'],
  ];
  const context = canvas.getContext('2d');
  // Where the browser reports the canvas's size in device pixels the backing
  // store can match it exactly; where it does not (Safari), the size is the
  // CSS size times the ratio, rounded, which may be a pixel off, and nothing
  // the page sees says how many screen pixels the card takes.
  const exact = typeof ResizeObserverEntry !== 'undefined' &&
    'devicePixelContentBoxSize' in ResizeObserverEntry.prototype;

  // The page's state, for the tests and the benchmark to read.
  const state = window.nivellum = {
    dpi: 0, factor: 1, wantedFactor: 1, ratio: 0, draws: 0, backing: [0, 0], css: [0, 0],
    shown: [0, 0], settled: false, waiting: false, view: 'magnified', warnings: [], notes: [],
    firstDrawMs: null, lastDrawMs: null, ratioChangedMs: null, moduleReadyMs: null,
    drawCostMs: null, error: null,
  };

  let card = null;       // the module, once loaded
  let box = null;        // the canvas's content box in device pixels
  let css = [0, 0];      // and in CSS pixels
  let sizedFor = [0, 1]; // the ratio and the factor the CSS size was set for
  let factor = 1;        // each card pixel is factor x factor device pixels
  let pad = [0, 0];      // device pixels added where rounding fell one short

  // The view the user chose last time; storage may be refused (privacy
  // settings, some pages opened from disk), and then the page forgets.
  function storedView() {
    try {
      return localStorage.getItem(VIEW_KEY) === 'strict' ? 'strict' : 'magnified';
    } catch (error) {
      return 'magnified';
    }
  }
  function storeView(view) {
    try {
      localStorage.setItem(VIEW_KEY, view);
    } catch (error) {
      // Not remembered, but still shown.
    }
  }
  state.view = storedView();
  for (const input of document.querySelectorAll('#view input')) {
    input.checked = input.value === state.view;
    input.addEventListener('change', () => {
      if (!input.checked) return;
      state.view = input.value;
      storeView(state.view);
      render();
    });
  }

  function ratio() {
    return window.devicePixelRatio || 1;
  }

  // A ratio as people read it: 2, 1.5, 2.75, 0.667.
  function ratioText(r) {
    return String(Number(r.toFixed(3)));
  }

  function size(pair) {
    return pair.map((n) => Number(n.toFixed(2))).join(' \u00d7 ');
  }

  // The CSS size that covers the card's 400k x 450k device pixels.
  function setCssSize() {
    const r = ratio();
    if (r !== sizedFor[0] || factor !== sizedFor[1]) {
      sizedFor = [r, factor];
      pad = [0, 0];
    }
    canvas.style.width = (WIDTH * factor + pad[0]) / r + 'px';
    canvas.style.height = (HEIGHT * factor + pad[1]) / r + 'px';
  }

  function item(text, kind) {
    const li = document.createElement('li');
    li.textContent = text;
    if (kind) li.className = kind;
    return li;
  }

  function fail(message) {
    state.error = message;
    findings.replaceChildren(item(message, 'warning'));
  }

  function failed(message) {
    // The site's page opened from disk: a browser fetches no wasm from a file.
    if (location.protocol === 'file:') {
      fail('Opened from disk, this page cannot load its card (browsers do not let it fetch ' +
        'nivellum-card.wasm from a file): open nivellum.html instead, or serve this folder ' +
        'over http.');
    } else {
      fail('The card cannot be drawn: ' + message);
    }
  }

  function render() {
    if (ratio() !== sizedFor[0]) setCssSize();
    if (!card) return;
    const r = ratio();
    const started = performance.now();
    const pixels = card._nivellum_draw_card(96 * r, state.view === 'magnified' ? 1 : 0);
    if (!pixels) {
      failed(card.UTF8ToString(card._nivellum_last_error()));
      return;
    }
    const k = card._nivellum_card_factor();
    const dpi = card._nivellum_card_dpi();
    state.wantedFactor = card._nivellum_card_wanted_factor();
    // A new factor wants a new CSS size; the card is put in once the browser
    // has laid the canvas out at it.
    if (k !== factor) {
      factor = k;
      setCssSize();
      return;
    }
    if (!box) return;
    const [width, height] = box;
    const want = [WIDTH * k, HEIGHT * k];
    // The box's edges are rounded to device pixels, which can take one off
    // the card: widen by one and wait for the next size (or, should the box
    // in device pixels stay as it was, for two frames).
    state.waiting = false;
    if ((width < want[0] || height < want[1]) && pad[0] < 2 && pad[1] < 2) {
      if (width < want[0]) pad[0] += 1;
      if (height < want[1]) pad[1] += 1;
      setCssSize();
      state.waiting = true;
      const waitedFor = state.draws + 1;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        if (state.waiting && state.draws === waitedFor) render();
      }));
    }
    // Never scaled: the backing store is the box, and the card lands on its
    // top-left device pixel.
    canvas.width = width;
    canvas.height = height;
    const rgba = new Uint8ClampedArray(card.HEAPU8.buffer, pixels, want[0] * want[1] * 4).slice();
    context.putImageData(new ImageData(rgba, want[0], want[1]), 0, 0);

    const now = performance.now();
    state.drawCostMs = now - started;
    state.dpi = dpi;
    state.factor = k;
    state.ratio = r;
    state.draws += 1;
    state.backing = [width, height];
    state.css = css;
    state.shown = [Math.floor(Math.min(width, want[0]) / k),
      Math.floor(Math.min(height, want[1]) / k)];
    state.settled = width >= want[0] && height >= want[1] &&
      width <= want[0] + pad[0] + 1 && height <= want[1] + pad[1] + 1;
    if (state.firstDrawMs === null) state.firstDrawMs = now;
    state.lastDrawMs = now;

    const shownAs = k === 1 ? '' : ' and shown \u00d7' + k;
    const ratioLine = ' for device-pixel ratio ' + ratioText(r) +
      (r === 1 ? '' : ' (the screen\'s scale times the browser\'s zoom)');
    drawn.textContent = 'Drawn at ' + dpi + ' DPI' + shownAs + ratioLine +
      (exact && state.settled ? ': ' + want[0] + ' \u00d7 ' + want[1] + ' screen pixels.' : '.');
    saved.textContent = 'The files saved hold the card as drawn: ' + WIDTH + ' \u00d7 ' + HEIGHT +
      ' pixels, its labels at ' + dpi + ' DPI' + (k === 1 ? '' : ', not magnified') + '.';
    check();
  }

  // The browser's counterpart of the program's display check.
  function check() {
    if (state.error) return;
    const found = [];
    if (!exact) {
      found.push(['unconfirmed', 'This browser does not report the canvas size in screen ' +
        'pixels, so 1:1 cannot be confirmed: the card may be resampled.']);
    } else if (state.draws > 0 && !state.settled && !state.waiting) {
      const per = state.factor === 1 ? 'one screen pixel' :
        state.factor + ' \u00d7 ' + state.factor + ' screen pixels';
      found.push(['whole', 'The card is not shown whole at ' + per + ' per card pixel: ' +
        size(state.shown) + ' of its ' + WIDTH + ' \u00d7 ' + HEIGHT + ' pixels are shown, in a ' +
        'backing store of ' + size(state.backing) + ' for a canvas of ' + size(state.css) +
        ' CSS pixels at device-pixel ratio ' + ratioText(state.ratio) + '. The browser may be ' +
        'emulating another screen or hiding its real ratio.']);
    }
    const scale = window.visualViewport ? window.visualViewport.scale : 1;
    if (Math.abs(scale - 1) > 0.001) {
      found.push(['pinch', 'Pinch zoom is at ' + Math.round(scale * 100) + ' %: the card is ' +
        'being resampled. Zoom back out to read it.']);
    }
    if (screen.colorDepth < 24) {
      found.push(['depth', 'The screen shows ' + screen.colorDepth + ' bits per pixel: ' +
        'neighbouring levels may look the same.']);
    }
    if (window.matchMedia('(dynamic-range: high)').matches) {
      found.push(['hdr', 'The screen is in HDR mode: SDR levels may be remapped.']);
    }
    state.warnings = found.map(([id]) => id);
    if (found.length === 0) {
      const k = state.factor;
      findings.replaceChildren(item(k === 1 ?
        'No problem found: each card pixel is one screen pixel.' :
        'No problem found: card shown \u00d7' + k + ', each card pixel ' + k + ' \u00d7 ' + k +
        ' screen pixels (levels exact).'));
    } else {
      findings.replaceChildren(...found.map(([, text]) => item(text, 'warning')));
    }

    // What bears on the card without being a fault the page measured.
    const noted = [];
    if (state.view === 'strict' && state.wantedFactor > 1) {
      noted.push(['strict', 'Strictly 1:1 at ' + state.dpi + ' DPI, the labels run into one ' +
        'another; the magnified view keeps them apart.']);
    }
    if (window.matchMedia('(color-gamut: p3)').matches) {
      const gamut = window.matchMedia('(color-gamut: rec2020)').matches ? 'Rec. 2020' : 'P3';
      noted.push(['gamut', 'The screen has a wide colour gamut (' + gamut + '): the browser ' +
        'converts the card\'s sRGB greys for it, which a page cannot check.']);
    }
    if (window.matchMedia('(forced-colors: active)').matches) {
      noted.push(['forced', 'Forced colours (high contrast) are on: the card and its black ' +
        'surround keep their levels; the rest of the page takes your colours.']);
    }
    state.notes = noted.map(([id]) => id);
    notes.replaceChildren(...noted.map(([, text]) => item(text)));
  }

  // A media query that matches the present ratio only: it changes when the
  // browser zooms or the window moves to a screen of another ratio.
  let ratioQuery = null;
  function watchRatio() {
    if (ratioQuery) ratioQuery.removeEventListener('change', onRatioChange);
    ratioQuery = window.matchMedia('(resolution: ' + ratio() + 'dppx)');
    ratioQuery.addEventListener('change', onRatioChange);
  }
  function onRatioChange() {
    state.ratioChangedMs = performance.now();
    watchRatio();
    render();
  }

  const observer = new ResizeObserver((entries) => {
    const entry = entries[entries.length - 1];
    css = [entry.contentRect.width, entry.contentRect.height];
    if (exact) {
      const deviceBox = entry.devicePixelContentBoxSize[0];
      box = [deviceBox.inlineSize, deviceBox.blockSize];
    } else {
      const r = ratio();
      box = [Math.round(css[0] * r), Math.round(css[1] * r)];
    }
    render();
  });
  setCssSize();
  observer.observe(canvas, { box: exact ? 'device-pixel-content-box' : 'content-box' });
  watchRatio();
  if (window.visualViewport) window.visualViewport.addEventListener('resize', check);
  for (const query of ['(dynamic-range: high)', '(color-gamut: p3)', '(color-gamut: rec2020)',
    '(forced-colors: active)']) {
    window.matchMedia(query).addEventListener('change', check);
  }
  // No media query follows the colour depth; Chromium fires the screen's
  // change event, and elsewhere the depth is checked again at each draw.
  if (typeof screen.addEventListener === 'function') screen.addEventListener('change', check);

  // One button per file: each download is its own click, which no browser
  // holds back as a page starting several downloads at once.
  for (const [button, name, type] of saveButtons) {
    button.addEventListener('click', () => {
      if (card._nivellum_save_files() !== 0) {
        fail('The card cannot be saved: ' + card.UTF8ToString(card._nivellum_last_error()));
        return;
      }
      const url = URL.createObjectURL(new Blob([card.FS.readFile('/' + name)], { type }));
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    });
  }

  if (typeof NivellumCard !== 'function') {
    failed('its module did not load');
    return;
  }
  NivellumCard().then((module) => {
    card = module;
    state.moduleReadyMs = performance.now();
    for (const [button] of saveButtons) button.disabled = false;
    render();
  }, (error) => failed(String(error)));
})();
