// The page around the card module: it sizes the canvas so that each card
// pixel is one device pixel, has the program's renderer draw the card at the
// screen's DPI, draws it again whenever the ratio of device to CSS pixels
// changes, and says beside the card what keeps it from being seen 1:1.
'use strict';
(function () {
  const WIDTH = 400;
  const HEIGHT = 450;
  const canvas = document.getElementById('card');
  const findings = document.getElementById('findings');
  const drawn = document.getElementById('drawn');
  const save = document.getElementById('save');
  const context = canvas.getContext('2d');
  // Where the browser reports the canvas's size in device pixels the backing
  // store can match it exactly; where it does not (Safari), the size is the
  // CSS size times the ratio, rounded, which may be a pixel off.
  const exact = typeof ResizeObserverEntry !== 'undefined' &&
    'devicePixelContentBoxSize' in ResizeObserverEntry.prototype;

  // The page's state, for the tests and the benchmark to read.
  const state = window.nivellum = {
    dpi: 0, ratio: 0, draws: 0, backing: [0, 0], settled: false, warnings: [],
    firstDrawMs: null, lastDrawMs: null, ratioChangedMs: null, moduleReadyMs: null,
    drawCostMs: null, error: null,
  };

  let card = null;       // the module, once loaded
  let box = null;        // the canvas's content box in device pixels
  let sizedFor = 0;      // the ratio the CSS size was set for
  let pad = [0, 0];      // device pixels added where rounding fell one short

  function ratio() {
    return window.devicePixelRatio || 1;
  }

  // The CSS size that covers the card's 400 x 450 device pixels.
  function setCssSize() {
    const r = ratio();
    if (r !== sizedFor) {
      sizedFor = r;
      pad = [0, 0];
    }
    canvas.style.width = (WIDTH + pad[0]) / r + 'px';
    canvas.style.height = (HEIGHT + pad[1]) / r + 'px';
  }

  function fail(message) {
    state.error = message;
    findings.replaceChildren(item('The card cannot be drawn: ' + message, 'warning'));
  }

  function render() {
    if (ratio() !== sizedFor) setCssSize();
    if (!card || !box) return;
    const [width, height] = box;
    // The box's edges are rounded to device pixels, which can take one off
    // the card: widen by one and wait for the next size.
    if ((width < WIDTH || height < HEIGHT) && pad[0] < 2 && pad[1] < 2) {
      if (width < WIDTH) pad[0] += 1;
      if (height < HEIGHT) pad[1] += 1;
      setCssSize();
    }
    const dpi = Math.round(96 * ratio());
    const started = performance.now();
    const pixels = card._nivellum_draw_card(dpi);
    if (!pixels) {
      fail(card.UTF8ToString(card._nivellum_last_error()));
      return;
    }
    // Never scaled: the backing store is the box, and the card lands on its
    // top-left device pixel.
    canvas.width = width;
    canvas.height = height;
    const rgba = new Uint8ClampedArray(card.HEAPU8.buffer, pixels, WIDTH * HEIGHT * 4).slice();
    context.putImageData(new ImageData(rgba, WIDTH, HEIGHT), 0, 0);

    const now = performance.now();
    state.drawCostMs = now - started;
    state.dpi = dpi;
    state.ratio = ratio();
    state.draws += 1;
    state.backing = [width, height];
    state.settled = width >= WIDTH && height >= HEIGHT &&
      width <= WIDTH + pad[0] + 1 && height <= HEIGHT + pad[1] + 1;
    if (state.firstDrawMs === null) state.firstDrawMs = now;
    state.lastDrawMs = now;
    drawn.textContent = 'Drawn at ' + Math.round(ratio() * 100) + ' % (' + dpi +
      ' DPI), ' + WIDTH + ' \u00d7 ' + HEIGHT + ' screen pixels.';
    check();
  }

  function item(text, kind) {
    const li = document.createElement('li');
    li.textContent = text;
    if (kind) li.className = kind;
    return li;
  }

  // The browser's counterpart of the program's display check.
  function check() {
    if (state.error) return;
    const found = [];
    if (!exact) {
      found.push(['unconfirmed', 'This browser does not report the canvas size in screen ' +
        'pixels, so 1:1 cannot be confirmed: the card may be resampled.']);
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
      findings.replaceChildren(item('No problem found: each card pixel is one screen pixel.'));
    } else {
      findings.replaceChildren(...found.map(([, text]) => item(text, 'warning')));
    }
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
    if (exact) {
      const size = entry.devicePixelContentBoxSize[0];
      box = [size.inlineSize, size.blockSize];
    } else {
      const r = ratio();
      box = [Math.round(entry.contentRect.width * r), Math.round(entry.contentRect.height * r)];
    }
    render();
  });
  setCssSize();
  observer.observe(canvas, { box: exact ? 'device-pixel-content-box' : 'content-box' });
  watchRatio();
  if (window.visualViewport) window.visualViewport.addEventListener('resize', check);
  window.matchMedia('(dynamic-range: high)').addEventListener('change', check);
  // No media query follows the colour depth; Chromium fires the screen's
  // change event, and elsewhere the depth is checked again at each draw.
  if (typeof screen.addEventListener === 'function') screen.addEventListener('change', check);

  save.addEventListener('click', () => {
    if (card._nivellum_save_files() !== 0) {
      fail(card.UTF8ToString(card._nivellum_last_error()));
      return;
    }
    for (const [name, type] of [['grey.png', 'image/png'], ['grey.bmp', 'image/bmp']]) {
      const url = URL.createObjectURL(new Blob([card.FS.readFile('/' + name)], { type }));
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    }
  });

  NivellumCard().then((module) => {
    card = module;
    state.moduleReadyMs = performance.now();
    save.disabled = false;
    render();
  }, (error) => fail(String(error)));
})();
