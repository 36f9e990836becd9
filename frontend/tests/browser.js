// A context of its own in the run's one Debian chromium (started by
// tests/chromium_server.js through playwright-core, no browser download),
// and the built front-end on a loopback port.
import { existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { inject, onTestFinished } from 'vitest';
import { serve } from './serve.js';
import { standinHost } from './standin_host.js';
import { CHROMIUM } from './chromium_server.js';

export { CHROMIUM };
export const haveChromium = existsSync(CHROMIUM);
const buildDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'build');

/** `media`: origins the pages may also play media from. */
export async function startBrowser({ media = [] } = {}) {
  if (!existsSync(join(buildDir, 'index.html'))) throw new Error('frontend/build is missing: run npm run build first');
  const endpoint = inject('chromiumEndpoint');
  if (!endpoint) throw new Error('no shared chromium: run the page tests with vitest.pages.config.js');
  const server = await serve(buildDir, { media });
  const browser = await chromium.connect(endpoint);
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
  return {
    context,
    url: server.url,
    async close() {
      await context.close();
      await browser.close();
      await server.close();
    }
  };
}

/**
 * Opens a page at path with the stand-in host. Returns the page and the list
 * of problems seen (page errors, console errors, content security policy
 * violations), which a test expects to stay empty.
 */
export async function openPage(b, path, options = {}) {
  const page = await b.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  const { more, ...plain } = options;
  await page.addInitScript(standinHost, plain);
  // `more`: a function (or a list of them) run in the page after the
  // stand-in, given the same options, that adds commands of its own to
  // window.__handlers.
  for (const f of Array.isArray(more) ? more : [more]) if (typeof f === 'function') await page.addInitScript(f, plain);
  if (!options.keepStorage) {
    await page.addInitScript(() => {
      try {
        if (!sessionStorage.getItem('tarnwick-test-started')) {
          localStorage.clear();
          sessionStorage.setItem('tarnwick-test-started', '1');
        }
      } catch {
        /* no storage */
      }
    });
  }
  // `storage`: {key: text} the page's local storage holds when it first loads.
  if (options.storage)
    await page.addInitScript((entries) => {
      try {
        if (!sessionStorage.getItem('tarnwick-test-stored')) {
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          sessionStorage.setItem('tarnwick-test-stored', '1');
        }
      } catch {
        /* no storage */
      }
    }, options.storage);
  // A test clock: timers run only when the test moves the clock on; a
  // `clock` of {time} starts it at that moment.
  if (options.clock) await page.clock.install(options.clock === true ? undefined : options.clock);
  await page.goto(b.url + path);
  return { page, problems };
}

/**
 * Stops the test clock of a page opened with `clock`: its timers then run
 * only when the test moves the clock on, so a state that lasts a second of
 * page time is still there when a loaded machine gets round to looking at
 * it. The clock is the whole browser's: it runs again when the test ends.
 */
export async function holdClock(page) {
  // The clock stops at an instant a little ahead of the page's time; on a
  // loaded machine that instant can pass before the browser gets the
  // request, and then a later one is taken.
  for (;;) {
    const at = await page.evaluate(() => Date.now() + 200);
    try {
      await page.clock.pauseAt(at);
      break;
    } catch (e) {
      if (!/to the past/.test(String(e))) throw e;
    }
  }
  onTestFinished(() => page.clock.resume().catch(() => {}));
}

// The keys `stroke` makes.
const STROKE_KEYS = {
  ShiftRight: { key: 'Shift', code: 'ShiftRight', location: 2, shiftKey: true },
  AltRight: { key: 'Alt', code: 'AltRight', location: 2, altKey: true },
  ControlRight: { key: 'Control', code: 'ControlRight', location: 2, ctrlKey: true }
};

/**
 * A press and release of `code`, each event stamped (its timeStamp) with
 * when the key moved: `held` ms apart. The page's clock is moved on by
 * `clock` ms in between (by default as much): a hold is made with both the
 * same; a page busy for a while as a tap was made, whose handlers run late,
 * with a short `held` and a long `clock`. (The test clock stamps an event
 * it has not been told the stamp of with the page's time when a handler
 * first reads it, the time the handler ran.)
 */
export async function stroke(page, code, held, clock = held) {
  const k = STROKE_KEYS[code];
  if (!k) throw new Error(`stroke: no key ${code}`);
  const send = ([type, init, stamp]) => {
    const e = new KeyboardEvent(type, { ...init, bubbles: true, cancelable: true, composed: true });
    const at = stamp ?? performance.now();
    Object.defineProperty(e, 'timeStamp', { value: at });
    (document.activeElement || document.body).dispatchEvent(e);
    return at;
  };
  const down = await page.evaluate(send, ['keydown', k, null]);
  await page.clock.runFor(clock);
  const up = { ...k, shiftKey: false, altKey: false, ctrlKey: false };
  await page.evaluate(send, ['keyup', up, down + held]);
}

/** Commands the page sent, optionally only those named cmd. */
export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

/**
 * An init script (for `more`) that records every sound a page starts in
 * window.__sounds: the file it was fetched from, whether it loops, its gain
 * when it started, the gain ramps asked of it later, the context's state at
 * its start and whether it was stopped. The sounds still play for real.
 */
export function soundSpy() {
  const played = (window.__sounds = []);
  const decoded = (window.__decoded = []);
  const fromFile = new WeakMap();
  const fetchIt = window.fetch;
  window.fetch = async (...a) => {
    const r = await fetchIt(...a);
    const bytes = r.arrayBuffer.bind(r);
    r.arrayBuffer = async () => {
      const b = await bytes();
      fromFile.set(b, new URL(r.url).pathname);
      return b;
    };
    return r;
  };
  const C = BaseAudioContext.prototype;
  const decode = C.decodeAudioData;
  C.decodeAudioData = async function (b, ...rest) {
    const file = fromFile.get(b);
    const buffer = await decode.call(this, b, ...rest);
    fromFile.set(buffer, file);
    decoded.push(file);
    return buffer;
  };
  const ramp = AudioParam.prototype.linearRampToValueAtTime;
  AudioParam.prototype.linearRampToValueAtTime = function (v, at) {
    (this.__ramps ??= []).push(Math.round(v * 10000) / 10000);
    return ramp.call(this, v, at);
  };
  const S = AudioBufferSourceNode.prototype;
  const connect = S.connect;
  const start = S.start;
  const stop = S.stop;
  S.connect = function (node, ...rest) {
    this.__to = node;
    return connect.call(this, node, ...rest);
  };
  S.start = function (...a) {
    const gain = this.__to?.gain;
    if (gain) gain.__ramps ??= [];
    this.__entry = {
      file: fromFile.get(this.buffer),
      seconds: this.buffer.duration,
      loop: this.loop,
      volume: gain ? Math.round(gain.value * 100) / 100 : null,
      ramps: gain?.__ramps ?? [],
      state: this.context.state,
      stopped: false
    };
    played.push(this.__entry);
    return start.apply(this, a);
  };
  S.stop = function (...a) {
    if (this.__entry) this.__entry.stopped = true;
    return stop.apply(this, a);
  };
}

/**
 * What the page draws (its transparent parts stay transparent): the box
 * {x, y, w, h} in CSS pixels around the pixels that `match([r, g, b, a])`
 * accepts, or null when none does, and the colour at a point. The screenshot
 * is decoded in the page itself, so no image library is needed here.
 */
export async function drawn(page) {
  const png = (await page.screenshot({ omitBackground: true, animations: 'allow' })).toString('base64');
  const { w, h, data } = await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(img.width, img.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return { w: img.width, h: img.height, data: Array.from(ctx.getImageData(0, 0, img.width, img.height).data) };
  }, png);
  const scale = w / (await page.evaluate(() => window.innerWidth));
  const px = (x, y) => data.slice((y * w + x) * 4, (y * w + x) * 4 + 4);
  return {
    at: (x, y) => px(Math.floor(x * scale), Math.floor(y * scale)),
    box(match) {
      let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
      for (let y = 0; y < h; y++)
        for (let x = 0; x < w; x++)
          if (match(px(x, y))) {
            x0 = Math.min(x0, x);
            y0 = Math.min(y0, y);
            x1 = Math.max(x1, x);
            y1 = Math.max(y1, y);
          }
      return x1 < 0 ? null : { x: x0 / scale, y: y0 / scale, w: (x1 + 1 - x0) / scale, h: (y1 + 1 - y0) / scale };
    }
  };
}

/** The quib picture's orange: its body, whatever lies behind it. */
export const quibOrange = ([r, g, b, a]) => a > 200 && r > 215 && g > 100 && g < 190 && r - b > 110;

/**
 * The buttons under `scope` whose mark is a character outside what the
 * bundled fonts draw (Latin letters, digits, punctuation, the dashes and
 * signs of Latin-1), or that show nothing and draw no svg either: each as
 * "label: text". Empty when every mark draws on any desktop.
 */
export async function undrawableMarks(scope) {
  return scope.locator('button').evaluateAll((buttons) =>
    buttons
      .map((el) => ({ label: el.getAttribute('aria-label') ?? el.textContent.trim(), text: el.textContent.trim(), svg: !!el.querySelector('svg') }))
      .filter((m) => !/^[\x20-\x7e\u00a0-\u00ff\u2013\u2014\u2019\u2026]*$/.test(m.text) || (m.text === '' && !m.svg))
      .map((m) => `${m.label}: ${m.text}`)
  );
}

/** The aria labels (else texts) of the buttons under `scope`. */
export async function buttonLabels(scope) {
  return scope.locator('button').evaluateAll((buttons) => buttons.map((el) => el.getAttribute('aria-label') ?? el.textContent.trim()));
}
