import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, holdClock, undrawableMarks, buttonLabels } from './browser.js';

if (!haveChromium) console.warn(`companion page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The companion window as the desktop program's window operations see it:
// one monitor (1280 × 800 at scale 1 unless `screen` says otherwise; the
// program reports monitors and positions in physical pixels and takes sizes
// and positions in logical ones), a window whose position and size the page
// sets, and the commands the quib sends.
function quibWindow(options) {
  const d = window.__daemon;
  const { width = 1280, height = 800, scale = 1 } = options.screen ?? {};
  const m = {
    name: 'screen',
    position: { x: 0, y: 0 },
    size: { width, height },
    workArea: { position: { x: 0, y: 0 }, size: { width, height } },
    scaleFactor: scale
  };
  d.win = { x: 100, y: 100, width: 588, height: 132 };
  // Where the program finds the pointer: where the test put it, or else
  // where the test's mouse last moved over the window.
  d.mouse = null;
  window.addEventListener('pointermove', (e) => (d.mouse = { inside: true, x: e.clientX, y: e.clientY }), true);
  // Whether the desktop lets the pointer through the window where it is now:
  // outside the window, or outside the shape the page gave it.
  d.inputRects = null;
  Object.defineProperty(d, 'ignoring', {
    get() {
      const p = d.pointer ?? d.mouse;
      if (!d.inputRects) return false;
      if (!p || !p.inside) return true;
      return !d.inputRects.some((r) => p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height);
    }
  });
  // With `outputs` (names of 1280 × 800 outputs side by side from the
  // left), the desktop names the output the test says (`d.current`), which
  // lags behind a move as a compositor's word that the window entered
  // another output does.
  const outputs = (options.outputs ?? []).map((name, i) => ({
    ...m,
    name,
    position: { x: i * width, y: 0 },
    workArea: { position: { x: i * width, y: 0 }, size: { width, height } }
  }));
  d.outputs = outputs;
  d.current = outputs.find((o) => o.name === options.on) ?? null;
  if (d.current) d.win = { ...d.win, x: d.current.position.x + 100 };
  Object.assign(window.__handlers, {
    'plugin:window|available_monitors': () => (outputs.length ? outputs : [m]),
    'plugin:window|current_monitor': () => d.current ?? m,
    'plugin:window|outer_position': () => ({ x: d.win.x * scale, y: d.win.y * scale }),
    'plugin:window|set_size': ({ value }) => {
      d.win.width = value.width;
      d.win.height = value.height;
      return null;
    },
    'plugin:window|set_position': ({ value }) => {
      d.win.x = value.x;
      d.win.y = value.y;
      return null;
    },
    'plugin:window|start_dragging': () => null,
    // The pointer as the program reports it, in logical pixels from the
    // window's corner; the test moves it. The window's pointer input.
    companion_cursor: () => d.pointer ?? d.mouse ?? { inside: false, x: 0, y: 0 },
    companion_hovered: () => d.hovered === true,
    // The window's input shape (null: all of it takes the pointer).
    'plugin:window|set_input_rects': ({ value }) => {
      d.inputRects = value;
      return null;
    },
    companion_chat_open_focused: () => null,
    // The window's fade does nothing here; its frame change sizes it at once.
    companion_animate_alpha: () => null,
    companion_animate_frame: ({ width, height }) => {
      d.win.width = width;
      d.win.height = height;
      return null;
    },
    'plugin:window|set_focusable': ({ value }) => {
      d.focusable = value;
      return null;
    },
    'plugin:window|set_focus': () => null,
    companion_chat_is_open: () => d.panelOpen === true,
    companion_chat_set_state: ({ state }) => {
      d.panelOpen = state === 'expanded';
      return null;
    },
    get_default_tarnwick_modifier_key: () => 'right_shift',
    is_debug_build: () => false,
    set_voice_dictation_enabled: ({ enabled }) => enabled && options.micAllowed !== false,
    ...Object.fromEntries(
      [
        'set_tarnwick_modifier_key',
        'set_tarnwick_modifier_enabled',
        'set_transcription_modifier_key',
        'set_chord_cmd_shift_g',
        'set_fallback_chord',
        'set_field_quib_enabled'
      ].map((c) => [c, () => null])
    )
  });
}

const win = (page) => page.evaluate(() => ({ ...window.__daemon.win }));
// Where the quib's centre is on screen.
const quibCentre = async (page) => {
  const w = await win(page);
  const box = await page.getByRole('button', { name: 'Tarnwick', exact: true }).boundingBox();
  return { x: w.x + box.x + box.width / 2, y: w.y + box.y + box.height / 2 };
};
// Each size change is three round trips to the host: a loaded machine needs time.
const SLOW = { timeout: 15000 };
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);

async function openQuib(b, daemon = {}, extra = {}) {
  const r = await openPage(b, '/companion', { label: 'companion', daemon, more: quibWindow, ...extra });
  await expect.poll(() => r.page.evaluate(() => window.__listening.has('tarnwick:message'))).toBe(true);
  await expect.poll(async () => (await win(r.page)).width, SLOW).toBe(480);
  // The countdown's numbers last a second each: the clock stands still
  // between the test's steps.
  if (extra.clock) await holdClock(r.page);
  return r;
}

// The chat the window grows into, and the messages it shows.
const panel = (page) => page.getByRole('region', { name: 'Tarnwick chat' });
const shownMessages = (page) =>
  page.locator('.msg').evaluateAll((ms) =>
    ms.map((m) => [
      m.classList.contains('user') ? 'user' : 'assistant',
      [...m.children]
        .map((c) => c.textContent.replace(/\s+/g, ' ').trim())
        .filter(Boolean)
        .join(' ')
    ])
  );
const stream = (page, n, events, end = false) => page.evaluate(([i, e, x]) => window.__daemon.stream(i, e, x), [n, events, end]);

const CHIPS = [
  { label: 'Catch me up on the Atlas launch plan', prompt: 'Catch me up on the Atlas launch.' },
  { label: 'Prep me', prompt: 'Prep me for the 3pm with Bo.' },
  { label: 'Find loose ends', prompt: 'What loose ends should I not forget?' },
  { label: 'Draft the update', prompt: 'Draft a short update from today.' }
];

describe.skipIf(!haveChromium)('companion quib window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('sits in the bottom-right corner facing left, and a saved position on a gone monitor is dropped', async () => {
    // A position saved on a monitor that is no longer attached.
    const { page, problems } = await openQuib(b, {}, {
      keepStorage: true
    });
    await page.evaluate(() => localStorage.setItem('tarnwick.companion.pos', '{"x":3000,"y":100,"v":9}'));
    await page.reload();
    // A 480 × 400 window 48 px from the corner, the quib half its width in
    // and 84 px above its bottom.
    await expect.poll(() => win(page), SLOW).toEqual({ x: 1280 - 48 - 480, y: 800 - 48 - 400, width: 480, height: 400 });
    await expect.poll(() => quibCentre(page), SLOW).toEqual({ x: 1280 - 48 - 240, y: 800 - 48 - 84 });
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.companion.pos'))).toBeNull();
    expect(await page.locator('.stage.facing-left').count()).toBe(1);
    // Starting asks the model for nothing.
    expect(await calls(page, 'generate_chat_suggestions')).toEqual([]);
    expect(problems).toEqual([]);
  });

  it('draws the quib from a small copy of the logo, the same picture at three device pixels a CSS pixel', async () => {
    const { page, problems } = await openQuib(b, {});
    const drawn = await page.evaluate(async () => {
      const shown = document.querySelector('.quib img');
      await shown.decode();
      const logo = new Image();
      logo.src = './tarnwick_logo.png';
      await logo.decode();
      const pixels = (img, w, h) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const g = c.getContext('2d');
        g.imageSmoothingQuality = 'high';
        g.drawImage(img, 0, 0, w, h);
        return g.getImageData(0, 0, w, h).data;
      };
      const w = shown.naturalWidth, h = shown.naturalHeight;
      const small = pixels(shown, w, h), large = pixels(logo, w, h);
      let off = 0;
      for (let i = 0; i < small.length; i += 1) off += Math.abs(small[i] - large[i]);
      return { path: new URL(shown.src).pathname, w, h, logo: [logo.naturalWidth, logo.naturalHeight], mean: off / small.length };
    });
    expect(drawn.path).toBe('/tarnwick_logo_small.png');
    expect([drawn.w, drawn.h]).toEqual([216, Math.round((drawn.logo[1] * 216) / drawn.logo[0])]);
    expect(drawn.mean).toBeLessThan(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps its balloons away in the welcome, and brings them back 2.4 s after a tutorial replay is left', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS }, { clock: true });
    await emit(page, 'tarnwick:welcome-start', {});
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    await quib.hover();
    await page.clock.runFor(1000);
    expect(await page.locator('.balloon').count()).toBe(0);
    // Leaving the replay: the welcome ends 2.4 s later, not at once.
    await emit(page, 'tarnwick:tutorial-replay-exit', null);
    await page.mouse.move(1, 1);
    await quib.hover();
    await page.clock.runFor(300);
    expect(await page.locator('.balloon').count()).toBe(0);
    await page.clock.runFor(2400);
    await page.mouse.move(1, 1);
    await page.clock.runFor(200);
    await quib.hover();
    await page.clock.runFor(1500);
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(3);
    // Outside a welcome, leaving a replay changes nothing.
    const shown = await page.locator('.balloon').count();
    await emit(page, 'tarnwick:tutorial-replay-exit', null);
    await page.clock.runFor(3000);
    expect(await page.locator('.balloon').count()).toBe(shown);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('rests unchanged from minute to minute while its suggestions stay the same, and shows new ones from the next minute', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS }, { clock: true });
    // The pointer away from the window; the page settles.
    await page.mouse.move(1, 1);
    await page.clock.runFor(5000);
    // From here on, whatever the page does: each change of the document,
    // each frame asked for, each animation running and each command sent.
    await page.evaluate(() => {
      const seen = (window.__seen = { changes: [], frames: 0, animations: [], commands: [] });
      new MutationObserver((records) => {
        for (const r of records) seen.changes.push(`${r.type} ${r.target.nodeName} ${r.attributeName ?? ''}`.trim());
      }).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
      const ask = window.requestAnimationFrame;
      window.requestAnimationFrame = (f) => {
        seen.frames += 1;
        return ask.call(window, f);
      };
      setInterval(() => {
        for (const a of document.getAnimations()) seen.animations.push(a.animationName ?? a.transitionProperty ?? 'animation');
      }, 100);
      window.__seenFrom = window.__calls.length;
    });
    await page.clock.runFor(3 * 60000);
    const seen = await page.evaluate(() => ({ ...window.__seen, commands: window.__calls.slice(window.__seenFrom).map((c) => c.cmd) }));
    expect(seen).toEqual({ changes: [], frames: 0, animations: [], commands: [] });

    // Other suggestions in the shared cache (the chat panel fetched them):
    // the next minute's look takes them, and the quib's balloons show them.
    await page.evaluate(
      (items) => localStorage.setItem('tarnwick.chat.suggestions.v2', JSON.stringify({ at: Date.now(), items })),
      [{ label: 'Plan tomorrow', prompt: 'Plan my tomorrow from today.' }]
    );
    await page.clock.runFor(60000);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await page.clock.runFor(1500);
    await expect.poll(() => page.locator('.balloon').allTextContents(), SLOW).toEqual(['Plan tomorrow']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('plays a tutorial clip with its captions above the quib, reports its end and glows after the last', async () => {
    const { page, problems } = await openQuib(b);
    const video = page.getByLabel('Tutorial video');
    const emitted = async (name) =>
      (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === name).map((c) => c.args.payload);
    // Played faster once it runs, so that the test need not sit through it.
    const speedUp = () =>
      expect
        .poll(() => video.evaluate((v) => (v.currentTime > 0.15 && !v.paused ? ((v.playbackRate = 16), true) : false)), SLOW)
        .toBe(true);

    await emit(page, 'tarnwick:tutorial-video', { clip: 3 });
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    // Played from a blob of the clip file (the program's web view plays no
    // media from its own page scheme): clip 3 runs for 20 s and more.
    await expect.poll(() => video.evaluate((v) => v.currentSrc), SLOW).toMatch(/^blob:/);
    await expect.poll(() => video.evaluate((v) => v.duration), SLOW).toBeGreaterThan(20);
    expect(await video.evaluate((v) => [...v.textTracks].map((t) => [t.kind, t.label, t.language, t.mode, t.cues.length]))).toEqual([
      ['captions', 'English', 'en', 'hidden', 9]
    ]);
    await expect.poll(() => page.locator('.caption').last().textContent(), SLOW).toBe("You're doing great so far.");
    expect(await page.getByRole('status').count()).toBe(0); // no countdown after the first clip
    await speedUp();
    await expect.poll(() => emitted('tarnwick:tutorial-video-ended'), SLOW).toEqual([{ clip: 3 }]);
    await expect.poll(() => page.locator('.caption').last().textContent()).toBe('Press the right Shift key at the end of your sentence.');
    await expect.poll(() => page.getByRole('button', { name: 'Replay' }).count()).toBe(1);

    // The last clip: the glow follows it, and a click on the quib asks.
    await emit(page, 'tarnwick:tutorial-video', { clip: 7 });
    await speedUp();
    await expect.poll(() => emitted('tarnwick:tutorial-video-ended'), SLOW).toEqual([{ clip: 3 }, { clip: 7 }]);
    await expect.poll(() => page.locator('.quib.glow').count(), SLOW).toBe(1);
    expect(await page.getByTestId('tutorial-clip').count()).toBe(0);
    expect(await win(page)).toMatchObject({ width: 480, height: 400 });
    expect((await calls(page, 'mark_onboarding_done')).length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    // The request is for the chat panel at the screen's edge, and goes to
    // its window alone: the quib's own chat stays closed.
    await expect
      .poll(async () => (await calls(page, 'plugin:event|emit_to')).filter((c) => c.args.event === 'tarnwick:open-chat').map((c) => c.args))
      .toEqual([
        {
          target: 'companion-chat',
          event: 'tarnwick:open-chat',
          payload: { prefill: 'What do you know about me so far?', auto_send: false, attachment: null, source: 'tutorial' }
        }
      ]);
    expect(await emitted('tarnwick:open-chat')).toEqual([]);
    expect(await calls(page, 'companion_chat_open_focused')).toHaveLength(1);
    expect(await page.locator('.quib.glow').count()).toBe(0);
    expect(await calls(page, 'companion_animate_frame')).toEqual([]);
    expect(await win(page)).toMatchObject({ width: 480, height: 400 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('counts down before the first clip, and a clip that cannot load still ends', async () => {
    const { page, problems } = await openQuib(b, {}, { clock: true });
    await emit(page, 'tarnwick:tutorial-video', { clip: 1 });
    // The countdown starts once the clip has data (or 1.8 s without); the
    // clock moves only until it shows, so its first number is still there.
    const status = page.getByRole('status');
    await expect
      .poll(async () => {
        if ((await status.count()) === 0) await page.clock.runFor(100);
        return status.count();
      }, SLOW)
      .toBe(1);
    expect(await status.textContent()).toBe('Turn on your sound 5');
    await page.clock.runFor(3000);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Turn on your sound 2');
    expect(await page.getByLabel('Tutorial video').evaluate((v) => v.paused)).toBe(true);
    await page.clock.runFor(2100);
    await expect.poll(() => page.getByRole('status').count()).toBe(0);
    // The skip ends the onboarding through the program.
    await page.getByRole('button', { name: 'Skip onboarding' }).click();
    await expect.poll(async () => (await calls(page, 'skip_onboarding_cmd')).map((c) => c.args)).toEqual([{ source: 'tutorial_video' }]);
    expect(await page.getByRole('button', { name: 'Skip onboarding' }).isDisabled()).toBe(true);
    await page.close();

    // A clip the window cannot load counts as ended, so the tutorial goes on.
    const other = await openQuib(b);
    await other.page.route('**/onboarding/2onboarding.mp4', (r) => r.abort());
    await emit(other.page, 'tarnwick:tutorial-video', { clip: 2 });
    await expect
      .poll(async () => (await calls(other.page, 'plugin:event|emit')).filter((c) => c.args.event === 'tarnwick:tutorial-video-ended').map((c) => c.args.payload), SLOW)
      .toEqual([{ clip: 2 }]);
    await expect.poll(() => other.page.locator('.caption').last().textContent()).toBe(
      'Open a "write a new post" window at the top of the LinkedIn page.'
    );
    problems.push(...other.problems.filter((p) => !/Failed to load resource/.test(p)));
    expect(problems).toEqual([]);
    await other.page.close();
  });

  it('lets the pointer through the resting window except near what it shows, and a focusing click on Replay replays', async () => {
    const { page, problems } = await openQuib(b, {}, { clock: true });
    const ended = async () =>
      (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === 'tarnwick:tutorial-video-ended').length;
    const pointerAt = async (x, y, inside = true) => {
      await page.evaluate((p) => (window.__daemon.pointer = p), { inside, x, y });
      await page.clock.runFor(60);
    };
    const ignoring = () => page.evaluate(() => window.__daemon.ignoring);
    // At rest the window draws the quib alone: the pointer goes through the rest.
    const resting = await page.getByRole('button', { name: 'Tarnwick', exact: true }).boundingBox();
    for (const [where, x, y, through] of [
      ["the window's empty top-left corner", 6, 6, true],
      ['the quib', resting.x + 36, resting.y + 36, false],
      ['10 px beside the quib', resting.x - 10, resting.y + 36, false],
      ['20 px beside the quib', resting.x - 20, resting.y + 36, true],
      ['outside the window', -20, 300, true]
    ]) {
      await pointerAt(x, y, x >= 0);
      expect([where, await ignoring()]).toEqual([where, through]);
    }

    // A clip that cannot load ends at once and leaves its Replay button.
    await page.route('**/onboarding/2onboarding.mp4', (r) => r.abort());
    await emit(page, 'tarnwick:tutorial-video', { clip: 2 });
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    await expect.poll(ended, SLOW).toBe(1);
    const replay = page.getByRole('button', { name: 'Replay' });
    await expect.poll(() => replay.count()).toBe(1);
    const frame = await page.getByLabel('Tutorial video').boundingBox();
    const quib = await page.getByRole('button', { name: 'Tarnwick', exact: true }).boundingBox();
    const skip = await page.getByRole('button', { name: 'Skip onboarding' }).boundingBox();
    const spots = [
      ['the window\'s empty bottom-left corner', 6, 394, true],
      ['the quib', quib.x + 36, quib.y + 36, false],
      ['just beside the quib', quib.x - 10, quib.y + 36, false],
      ['the clip', frame.x + 40, frame.y + 40, false],
      ['the skip button', skip.x + skip.width / 2, skip.y + skip.height / 2, false],
      ['the empty right side of the window', 470, 300, true],
      ['outside the window', -20, 300, true]
    ];
    for (const [where, x, y, through] of spots) {
      await pointerAt(x, y, x >= 0);
      expect([where, await ignoring()]).toEqual([where, through]);
    }

    // Focused by a click away from Replay: nothing; on it: the clip plays again.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(100);
    expect(await ended()).toBe(1);
    const r = await replay.boundingBox();
    await page.evaluate((p) => (window.__daemon.pointer = p), { inside: true, x: r.x + r.width / 2, y: r.y + r.height / 2 });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(ended, SLOW).toBe(2);

    // The tutorial over, where its clip was lets the pointer through.
    await pointerAt(frame.x + 40, frame.y + 40);
    expect(await ignoring()).toBe(false);
    await emit(page, 'tarnwick:onboarding-complete', { source: 'native' });
    await page.clock.runFor(200);
    expect(await page.getByLabel('Tutorial video').count()).toBe(0);
    expect(await ignoring()).toBe(true);
    problems.push(...problems.splice(0).filter((p) => !/Failed to load resource/.test(p)));
    expect(problems).toEqual([]);
    await page.close();
  });

  it('at scale 2 on a 1280 × 1024 screen rests in the corner, and shows its balloons without moving the quib', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS }, { screen: { width: 1280, height: 1024, scale: 2 } });
    // 640 × 512 logical: the quib 48 px from the right and bottom edges, the
    // window around it stopping 8 px from the screen's edges.
    const corner = { x: 640 - 48 - 36, y: 512 - 48 - 36 };
    await expect.poll(() => quibCentre(page), SLOW).toEqual(corner);
    expect(await win(page)).toEqual({ x: 640 - 480 - 8, y: 512 - 400 - 8, width: 480, height: 400 });
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(3);
    expect(await win(page)).toEqual({ x: 640 - 480 - 8, y: 512 - 400 - 8, width: 480, height: 400 });
    expect(await quibCentre(page)).toEqual(corner);
    for (const balloon of await page.locator('.balloon').all()) {
      const box = await balloon.boundingBox();
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(480);
    }
    // The pointer gone from the quib, the balloons go; the window stays.
    await page.mouse.move(1, 1);
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(0);
    expect(await win(page)).toEqual({ x: 640 - 480 - 8, y: 512 - 400 - 8, width: 480, height: 400 });
    expect(await quibCentre(page)).toEqual(corner);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('grows around the quib to show three balloons and sends a clicked one to the chat', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS });
    const before = await quibCentre(page);
    const rest = await win(page);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    // The suggestions are asked for when the pointer first comes to the quib.
    await expect
      .poll(() => page.locator('.balloon').allTextContents(), SLOW)
      .toEqual(['Catch me up on the Atlas lau…', 'Prep me', 'Find loose ends']);
    expect(await calls(page, 'generate_chat_suggestions')).toHaveLength(1);
    // Each hangs on its string of three dots, and drifts; the one under the
    // pointer grows.
    expect(await page.locator('.string-dot').count()).toBe(9);
    const prep = page.getByRole('button', { name: 'Prep me' });
    const scaleOf = () => prep.evaluate((e) => new DOMMatrixReadOnly(getComputedStyle(e).transform).a);
    await expect.poll(scaleOf, SLOW).toBe(1);
    const first = await prep.boundingBox();
    await prep.hover({ force: true });
    await expect.poll(scaleOf, SLOW).toBeGreaterThan(1.1);
    await expect.poll(async () => JSON.stringify(await page.getByRole('button', { name: 'Find loose ends' }).boundingBox()), SLOW).not.toBe(
      JSON.stringify(first)
    );

    await prep.click({ force: true });
    // The window grows into its chat, which sends the balloon's prompt in a
    // conversation of its own.
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(360);
    await expect.poll(async () => (await calls(page, 'chat_send')).map((c) => c.args.messages), SLOW).toEqual([
      [{ role: 'user', content: 'Prep me for the 3pm with Bo.' }]
    ]);
    expect((await calls(page, 'chat_send'))[0].args.threadId).toMatch(/^companion-[0-9a-f-]{36}$/);
    expect(await calls(page, 'companion_chat_open_focused')).toEqual([]);
    await stream(page, 0, [{ type: 'token', text: 'At 3 with Bo.' }, { type: 'done' }], true);
    await expect.poll(() => shownMessages(page)).toEqual([
      ['user', 'Prep me for the 3pm with Bo.'],
      ['assistant', 'At 3 with Bo.']
    ]);
    await panel(page).getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => win(page), SLOW).toEqual(rest);
    await expect.poll(() => quibCentre(page), SLOW).toEqual(before);
    // The clicked balloon gives way to the next chip on the next visit.
    await page.mouse.move(900, 650);
    await expect.poll(() => page.evaluate(() => window.__daemon.ignoring), SLOW).toBe(true);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect
      .poll(() => page.locator('.balloon').allTextContents())
      .toEqual(['Catch me up on the Atlas lau…', 'Find loose ends', 'Draft the update']);

    // The pointer leaving the quib takes the balloons away; the window and
    // the quib stay.
    await page.mouse.move(20, 20);
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(0);
    expect(await win(page)).toEqual(rest);
    expect(await quibCentre(page)).toEqual(before);
    expect(problems).toEqual([]);
  });

  it('sends a clicked balloon once the chat is open, however long its code and the window take to come, and keeps the greeting out of it', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS }, { clock: true });
    // The chat's code (the part with its Markdown) comes when the test lets it.
    let releaseCode = () => {};
    const code = new Promise((r) => (releaseCode = r));
    await page.route(/\.js$/, async (route) => {
      const res = await route.fetch();
      const body = await res.text();
      if (/DOMPurify/.test(body)) await code;
      await route.fulfill({ response: res, body });
    });
    // The desktop grows the window when the test lets it, as a loaded one
    // takes seconds to.
    await page.evaluate(() => {
      const d = window.__daemon;
      const grow = window.__handlers.companion_animate_frame;
      d.grown = new Promise((r) => (d.letGrow = r));
      window.__handlers.companion_animate_frame = (a) => d.grown.then(() => grow(a));
    });
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(3);
    await page.getByRole('button', { name: 'Prep me' }).click({ force: true });
    // From the click on, the host knows the user is in this chat (it then
    // keeps the edge panel in for the greeting after onboarding), and the
    // greeting, arriving while the chat's code loads, stays out of it.
    await expect.poll(async () => (await calls(page, 'companion_set_quib_chat_open')).map((c) => c.args)).toEqual([{ open: true }]);
    await emit(page, 'tarnwick:message', { id: 'w1', text: 'Hi! Nice to meet you.|||This is my aquarium.', source: 'welcome' });
    await page.clock.runFor(3000);
    releaseCode();
    await expect
      .poll(async () => {
        await page.clock.runFor(100);
        return (await calls(page, 'companion_animate_frame')).length;
      }, SLOW)
      .toBe(1);
    await page.clock.runFor(3000);
    await page.evaluate(() => window.__daemon.letGrow());
    await expect
      .poll(async () => {
        await page.clock.runFor(100);
        return (await calls(page, 'chat_send')).map((c) => c.args.messages);
      }, SLOW)
      .toEqual([[{ role: 'user', content: 'Prep me for the 3pm with Bo.' }]]);
    expect((await win(page)).width).toBe(360);
    await stream(page, 0, [{ type: 'token', text: 'At 3 in the blue room.' }, { type: 'done' }], true);
    await expect
      .poll(async () => {
        await page.clock.runFor(500);
        return shownMessages(page);
      }, SLOW)
      .toEqual([
        ['user', 'Prep me for the 3pm with Bo.'],
        ['assistant', 'At 3 in the blue room.']
      ]);
    await page.clock.runFor(3000);
    expect(await shownMessages(page)).toEqual([
      ['user', 'Prep me for the 3pm with Bo.'],
      ['assistant', 'At 3 in the blue room.']
    ]);
    expect(await page.getByRole('button', { name: /^Message from Tarnwick/ }).count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it('takes its balloons away once the chat opens, and brings them back only when the pointer comes again', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS });
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    const balloons = () => page.locator('.balloon').allTextContents();
    const ignoring = () => page.evaluate(() => window.__daemon.ignoring);
    const rest = await win(page);
    const q = await quib.boundingBox();
    const cases = [
      ['a click on the quib', () => quib.click()],
      ['a click on a balloon', () => page.getByRole('button', { name: 'Find loose ends' }).click({ force: true })]
    ];
    for (const [what, open] of cases) {
      await quib.hover();
      await expect.poll(balloons, SLOW).toHaveLength(3);
      // The program finds the pointer on the window while the chat opens.
      await page.evaluate(() => (window.__daemon.hovered = true));
      await open();
      await expect.poll(async () => (await win(page)).width, SLOW).toBe(360);
      // A chat panel takes the pointer everywhere.
      expect([what, await ignoring()]).toEqual([what, false]);
      // Closed where the quib comes back under the pointer, which stays.
      await page.evaluate((p) => Object.assign(window.__daemon, { pointer: p, hovered: true }), { inside: true, x: q.x + 36, y: q.y + 36 });
      await panel(page).getByRole('button', { name: 'Close' }).click();
      await expect.poll(() => win(page), SLOW).toEqual(rest);
      // At rest again, the window takes the pointer only near the quib.
      await expect.poll(() => page.evaluate(() => window.__daemon.inputRects), SLOW).not.toBeNull();
      // Back at rest with the pointer on the quib: no balloons, though the
      // page hears the pointer come to it.
      await quib.dispatchEvent('pointerenter');
      await page.waitForTimeout(300);
      expect(await balloons(), what).toEqual([]);
      expect(await ignoring()).toBe(false);
      // The pointer leaving the quib and coming back is a new visit.
      await page.evaluate(() => Object.assign(window.__daemon, { pointer: null, hovered: false }));
      await page.mouse.move(20, 20);
      await expect.poll(ignoring, SLOW).toBe(true);
    }
    await quib.hover();
    await expect.poll(balloons, SLOW).toHaveLength(3);
    expect(problems).toEqual([]);
  });

  it("keeps its chat's code out of the resting window until the pointer comes to the quib", async () => {
    const { page, problems } = await openQuib(b);
    const markdown = [];
    page.on('response', async (res) => {
      if (/\.js$/.test(res.url()) && /DOMPurify/.test(await res.text().catch(() => ''))) markdown.push(res.url());
    });
    // The page's start is over: the panel's code (its Markdown with it) is neither fetched nor in the page.
    await page.reload();
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:message'))).toBe(true);
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    expect(await page.locator('.chat *').count()).toBe(0);
    expect(markdown).toEqual([]);
    // Pointing at the quib loads it, before any click.
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect.poll(() => page.locator('.chat textarea').count()).toBe(1);
    await expect.poll(() => markdown.length).toBe(1);
    expect(problems).toEqual([]);
  });

  it('opens the chat on a click but not after a drag', async () => {
    const { page } = await openQuib(b);
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    await quib.hover();
    const box = await quib.boundingBox();
    await page.mouse.move(box.x + 30, box.y + 30);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 30);
    await page.mouse.up();
    await expect.poll(async () => (await calls(page, 'plugin:window|start_dragging')).length).toBe(1);
    expect(await calls(page, 'companion_animate_frame')).toEqual([]);
    // Once the window has stood still, a plain click grows it into its chat:
    // unseen while it goes down to the quib's size, then to 360 × 560 rising
    // from the quib's bottom corner, taking the keyboard.
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.companion.pos')), SLOW).not.toBeNull();
    const c = await quibCentre(page);
    const at = { x: c.x - 36, y: c.y - 36, width: 72, height: 72 };
    const rest = await win(page);
    await quib.click();
    await expect.poll(async () => (await calls(page, 'companion_animate_frame')).map((c) => c.args), SLOW).toEqual([
      { width: 360, height: 560, durationS: 0.27, edge: 'right' }
    ]);
    expect((await calls(page, 'companion_animate_alpha')).map((c) => c.args)).toEqual([
      { alpha: 0, durationS: 0 },
      { alpha: 1, durationS: 0.05 }
    ]);
    await expect.poll(() => win(page), SLOW).toEqual({ x: at.x + 72 - 360, y: Math.max(8, at.y + 72 - 560), width: 360, height: 560 });
    expect(await page.evaluate(() => window.__daemon.focusable)).toBe(true);
    await expect.poll(() => panel(page).getByPlaceholder('Message Tarnwick…').evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.getByText("What's up? I have full context, ask me anything.").count()).toBe(1);
    expect(await calls(page, 'companion_chat_open_focused')).toEqual([]);
    // Escape in the composer takes it back where it was.
    await page.keyboard.press('Escape');
    await expect.poll(() => win(page), SLOW).toEqual(rest);
    expect(await quibCentre(page)).toEqual(c);
    expect(await quib.isVisible()).toBe(true);
  });

  it('opens the chat when the resting window is focused with the pointer on the quib, or opens the nudge; not after a drag, in the welcome or with the pointer away', async () => {
    const { page } = await openQuib(b);
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    const q = await quib.boundingBox();
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const pointerAt = (x, y) => page.evaluate((p) => (window.__daemon.pointer = p), { inside: true, x, y });
    const ignoring = () => page.evaluate(() => window.__daemon.ignoring);
    const width = async () => (await win(page)).width;
    const grown = () => calls(page, 'companion_animate_frame').then((c) => c.length);
    // Focused while the pointer is away from the quib (another window closed
    // and the window manager handed the focus on): nothing opens.
    await pointerAt(20, 20);
    await expect.poll(ignoring, SLOW).toBe(true);
    await focus();
    await page.waitForTimeout(600);
    expect(await grown()).toBe(0);
    // In the welcome: nothing either.
    await emit(page, 'tarnwick:welcome-start', {});
    await pointerAt(q.x + 36, q.y + 36);
    await expect.poll(ignoring, SLOW).toBe(false);
    await focus();
    await page.waitForTimeout(600);
    expect(await grown()).toBe(0);
    await emit(page, 'tarnwick:welcome-clear', {});
    await page.waitForTimeout(2600);
    // The focus of a press that becomes a drag: the drag decides, nothing opens.
    await page.mouse.move(q.x + 30, q.y + 30);
    await page.mouse.down();
    await focus();
    await page.mouse.move(q.x + 40, q.y + 30);
    await page.mouse.up();
    await page.waitForTimeout(600);
    expect(await grown()).toBe(0);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.companion.pos')), SLOW).not.toBeNull();
    // The user chose the window with the pointer on the quib: the chat opens.
    await page.waitForTimeout(400);
    await pointerAt(q.x + 36, q.y + 36);
    await focus();
    await expect.poll(width, SLOW).toBe(360);
    expect(await grown()).toBe(1);
    await expect.poll(() => panel(page).getByPlaceholder('Message Tarnwick…').evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(width, SLOW).toBe(480);
    // With a nudge pill open, the focus counts as a click on it.
    await emit(page, 'tarnwick:message', { id: 'n1', text: 'Your 3pm moved.', source: 'nudges' });
    await expect.poll(width, SLOW).toBe(560);
    await page.waitForTimeout(800);
    await focus();
    await expect.poll(width, SLOW).toBe(360);
    await expect
      .poll(async () =>
        (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'nudge_pill_clicked').map((c) => [c.args.properties?.source, c.args.properties?.phase])
      )
      .toEqual([['nudges', 'open']]);
  });

  it('pops a nudge pill with the first beat, then leaves only the pip', async () => {
    const { page } = await openQuib(b, {}, { clock: true });
    await emit(page, 'tarnwick:message', { id: 'm1', text: '   ', source: 'x' });
    await emit(page, 'tarnwick:message', { id: 'm2', text: 'Your 3pm moved.|||It is at 4 now.', source: 'nudges' });
    const pill = page.getByRole('button', { name: 'Message from Tarnwick: Your 3pm moved.' });
    await expect.poll(() => pill.count()).toBe(1);
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(560);
    await page.clock.runFor(8000);
    await expect.poll(() => pill.count()).toBe(0);
    await expect.poll(() => page.getByLabel('Unread message').count()).toBe(1);
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    await page.clock.resume();
    // A click on the quib while the pip shows is one on the nudge.
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(360);
    await expect
      .poll(async () => (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'nudge_pill_clicked').map((c) => [c.args.properties?.source, c.args.properties?.phase]))
      .toEqual([['nudges', 'pinging']]);
    // Both beats are the assistant's in a conversation of their own.
    expect(await shownMessages(page)).toEqual([
      ['assistant', 'Your 3pm moved.'],
      ['assistant', 'It is at 4 now.']
    ]);
    expect(await page.getByLabel('Unread message').count()).toBe(0);
  });

  it('goes with the user to another output and stays there through a nudge while the desktop still names the old one', async () => {
    const { page } = await openQuib(b, {}, { outputs: ['left', 'right'], on: 'right', clock: true });
    const onLeft = async () => (await win(page)).x + (await win(page)).width <= 1280;
    expect(await onLeft()).toBe(false);
    const output = (name) => page.evaluate((n) => window.__daemon.outputs.find((o) => o.name === n), name);
    await emit(page, 'tarnwick:working-output', await output('left'));
    await expect.poll(onLeft, SLOW).toBe(true);
    // The pill pops and retracts: the window stays on the output it went to.
    await emit(page, 'tarnwick:message', { id: 'm3', text: 'Your 3pm moved.', source: 'nudges' });
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(560);
    expect(await onLeft()).toBe(true);
    await page.clock.runFor(8000);
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    expect(await onLeft()).toBe(true);
    // And back with the user.
    await page.evaluate(() => (window.__daemon.current = window.__daemon.outputs[0]));
    await emit(page, 'tarnwick:working-output', await output('right'));
    await expect.poll(async () => (await win(page)).x >= 1280, SLOW).toBe(true);
  });

  it('grows into its own chat: tool lines, a reply revealed beat by beat, the game, kept chats and their history', async () => {
    const { page, problems } = await openQuib(b);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    const chat = panel(page);
    const composer = chat.getByPlaceholder('Message Tarnwick…');
    await composer.waitFor();
    await composer.fill('What did I do on the Atlas plan?');
    await composer.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const sent = (await calls(page, 'chat_send'))[0].args;
    expect(sent.messages).toEqual([{ role: 'user', content: 'What did I do on the Atlas plan?' }]);
    const threadId = await page.evaluate(() => localStorage.getItem('tarnwick.companion.thread_id'));
    expect(sent.threadId).toBe(threadId);
    expect(await composer.isDisabled()).toBe(true);
    // Tools show while they run; the text gathers unseen until the reply is done.
    await stream(page, 0, [
      { type: 'tool_start', id: 't1', name: 'search_memory', arguments: JSON.stringify({ query: 'atlas' }) },
      { type: 'tool_end', id: 't1', ok: true },
      { type: 'tool_start', id: 't2', name: 'pause_capture', arguments: JSON.stringify({ duration_s: 5400 }) },
      { type: 'token', text: 'You drafted the plan.|||' }
    ]);
    await expect.poll(() => shownMessages(page)).toEqual([
      ['user', 'What did I do on the Atlas plan?'],
      ['assistant', '1× Searching memories · atlas 1× Pausing capture · 2h… thinking…']
    ]);
    // The finished step's tick is drawn, not a font's character.
    expect(await page.locator('.tool.done .ok svg[data-icon=check]').count()).toBe(1);
    await stream(page, 0, [
      { type: 'tool_end', id: 't2', ok: false },
      { type: 'token', text: ' Then you sent it to Bo. ||| [[artifact title="Plan" height="2000"]]<p>Atlas</p>[[/artifact]]' },
      { type: 'done', output_tokens: 12 }
    ], true);
    await expect.poll(() => shownMessages(page)).toEqual([
      ['user', 'What did I do on the Atlas plan?'],
      ['assistant', '1× Searching memories · atlas 1× Pausing capture · 2h ! You drafted the plan.'],
      ['assistant', 'Then you sent it to Bo.'],
      ['assistant', 'Plan']
    ]);
    // The artifact is a frame of its own, as tall as it may be.
    expect(await chat.locator('iframe[title="Plan"]').evaluate((f) => [f.getAttribute('sandbox'), f.style.height, f.srcdoc.includes('<p>Atlas</p>')])).toEqual(['allow-scripts', '800px', true]);
    await expect.poll(() => composer.isDisabled()).toBe(false);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick.companion.thread')));
    expect(stored.map((m) => [m.role, m.content, m.thinking ?? null, (m.tools ?? []).map((t) => t.status)])).toEqual([
      ['user', 'What did I do on the Atlas plan?', null, []],
      ['assistant', 'You drafted the plan.', false, ['done', 'error']],
      ['assistant', 'Then you sent it to Bo.', false, []],
      ['assistant', '[[artifact title="Plan" height="2000"]]<p>Atlas</p>[[/artifact]]', false, []]
    ]);
    // The kept conversation is a thread of the program's chat history, the
    // one the chat panel lists too; the page keeps no list of its own.
    const sessions = () => page.evaluate(() => Object.values(window.__daemon.history ?? {}).map((d) => JSON.parse(d)));
    await expect.poll(async () => (await sessions()).map((x) => [x.title, x.threadId, x.messages.length])).toEqual([['What did I do on the Atlas plan?', threadId, 4]]);
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem('tarnwick.companion.sessions') ?? '[]'))).toEqual([]);

    // A bored user gets the game, the rewrite key off until back to the chat.
    await composer.fill("I'm so bored");
    await composer.press('Enter');
    await expect.poll(() => chat.getByRole('button', { name: 'Back to chat' }).count()).toBe(1);
    expect((await calls(page, 'set_tarnwick_modifier_enabled')).map((c) => c.args).at(-1)).toEqual({ enabled: false });
    expect(await calls(page, 'chat_send')).toHaveLength(1);
    expect((await shownMessages(page)).slice(-2)).toEqual([
      ['user', "I'm so bored"],
      ['assistant', 'flappy quib unlocked.']
    ]);
    await chat.getByRole('button', { name: 'Back to chat' }).click();
    await expect.poll(async () => (await calls(page, 'set_tarnwick_modifier_enabled')).map((c) => c.args).at(-1)).toEqual({ enabled: true });

    // A new chat keeps the first among the earlier ones, which the history opens again.
    await chat.getByRole('button', { name: 'New chat' }).click();
    expect(await shownMessages(page)).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.companion.thread_id'))).not.toBe(threadId);
    await chat.getByRole('button', { name: 'Chat history' }).click();
    const history = page.getByRole('dialog', { name: 'Chat history' });
    await history.getByPlaceholder('Search chats…').fill('nothing like it');
    expect(await history.getByText('No past chats').count()).toBe(1);
    await history.getByPlaceholder('Search chats…').fill('ATLAS');
    await history.getByRole('button', { name: /What did I do on the Atlas plan\?/ }).click();
    await expect.poll(async () => (await shownMessages(page)).length).toBe(6);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.companion.thread_id'))).toBe(threadId);
    const recorded = (await calls(page, 'analytics_send')).map((c) => c.args.event);
    for (const e of ['companion_chat_send', 'companion_assistant_reply', 'flappy_quib_open', 'companion_new_chat', 'companion_thread_switch'])
      expect(recorded).toContain(e);
    expect(problems).toEqual([]);
  });

  it("draws its chat's button marks itself: none is a symbol character a desktop's fonts may lack", async () => {
    const kept = {
      id: 'c0ffee', title: 'Saltings survey', createdAt: Date.now() - 86400000, updatedAt: Date.now() - 86400000, threadId: 'companion-c0ffee',
      messages: [{ role: 'user', content: 'When is the survey due?' }, { role: 'assistant', content: 'On Friday.', tools: [] }]
    };
    const { page, problems } = await openQuib(b, { history: { c0ffee: JSON.stringify(kept) } });
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    const chat = panel(page);
    await chat.getByPlaceholder('Message Tarnwick…').waitFor();
    await expect.poll(() => chat.getByRole('button', { name: 'Chat history' }).count()).toBe(1);
    expect(await buttonLabels(chat)).toEqual(expect.arrayContaining(['Pin window open', 'Dashboard', 'Chat history', 'Send']));
    expect(await undrawableMarks(chat)).toEqual([]);
    expect(problems).toEqual([]);
  });

  it('lists and opens a conversation kept in the chat files by the earlier chat window', async () => {
    const kept = {
      id: 'c0ffee', title: 'Saltings survey', createdAt: Date.now() - 3 * 86400000, updatedAt: Date.now() - 3 * 86400000,
      threadId: 'companion-c0ffee', unread: false, unreadCount: 0,
      messages: [{ role: 'user', content: 'When is the saltings survey due?' }, { role: 'assistant', content: 'On Friday, with the tide tables.', tools: [] }]
    };
    const inbox = { id: 'inbox', title: 'Inbox', createdAt: 1, updatedAt: 2, messages: [{ role: 'assistant', content: 'A nudge' }] };
    const { page, problems } = await openQuib(b, { history: { c0ffee: JSON.stringify(kept), inbox: JSON.stringify(inbox) } });
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    const chat = panel(page);
    await chat.getByPlaceholder('Message Tarnwick…').waitFor();
    await chat.getByRole('button', { name: 'Chat history' }).click();
    const history = page.getByRole('dialog', { name: 'Chat history' });
    await history.getByRole('button', { name: /Saltings survey/ }).click();
    await expect.poll(() => shownMessages(page)).toEqual([
      ['user', 'When is the saltings survey due?'],
      ['assistant', 'On Friday, with the tide tables.']
    ]);
    // Nothing of the history was dropped or rewritten by opening it.
    expect(Object.keys(await page.evaluate(() => window.__daemon.history)).sort()).toEqual(['c0ffee', 'inbox']);
    expect(problems).toEqual([]);
  });

  it('an open-chat request opens the chat and sends its text with the selection; the edge panel rests and its opening closes this one; delete all empties it', async () => {
    const { page, problems } = await openQuib(b, { panelOpen: true });
    await emit(page, 'tarnwick:open-chat', { source: 'e2e', attachment: 'héllo wörld', attachment_private: true, prefill: 'Explain this', auto_send: true });
    await expect.poll(async () => (await calls(page, 'chat_send')).map((c) => c.args.messages), SLOW).toEqual([
      [{ role: 'user', content: 'Selected text:\n> héllo wörld\n\nExplain this', remember: 'Explain this' }]
    ]);
    // Only one companion surface: the panel at the screen's edge was told to rest.
    expect((await calls(page, 'companion_chat_set_state')).map((c) => c.args)).toEqual([{ state: 'peek' }]);
    expect(await page.locator('.msg.user .attachment').textContent()).toContain('Selected text · 11 chars');
    await stream(page, 0, [{ type: 'token', text: 'It greets the world.' }, { type: 'done' }], true);
    await expect.poll(async () => (await shownMessages(page)).length).toBe(2);
    // The edge panel coming out closes this one, and the host hears it closed.
    await emit(page, 'tarnwick:win-slide', 'open');
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    expect((await calls(page, 'companion_set_quib_chat_open')).map((c) => c.args)).toEqual([{ open: true }, { open: false }]);
    // Delete all data reaches this chat and its kept conversations.
    await emit(page, 'tarnwick:chat-history-wiped', null);
    await expect.poll(() => page.evaluate(() => [localStorage.getItem('tarnwick.companion.thread'), localStorage.getItem('tarnwick.companion.sessions')])).toEqual(['[]', '[]']);
    expect(await shownMessages(page)).toEqual([]);
    expect(problems).toEqual([]);
  });

  it('offers tarnwickDebug, hovers the quib near the open pill, and installs the dictation listeners only while dictation is on', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS });
    const stamp = await page.evaluate(() => Date.now());
    expect(await page.evaluate(() => Object.keys(window.tarnwickDebug).sort())).toEqual(['long', 'send', 'theme']);
    expect(await page.evaluate(() => window.tarnwickDebug.theme())).toEqual({ theme: 'light', prefersDark: false });
    await page.evaluate(() => window.tarnwickDebug.send());
    const emitted = (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === 'tarnwick:message').map((c) => c.args.payload);
    expect(emitted).toEqual([{ id: expect.stringMatching(/^debug-/), text: 'Debug: tap me to open the chat.', source: 'debug', createdAt: expect.any(String) }]);
    expect(Date.parse(emitted[0].createdAt)).toBeGreaterThanOrEqual(stamp - 1000);
    // The nudge as the host hands it back; the pill opens after 700 ms.
    await emit(page, 'tarnwick:message', emitted[0]);
    const pill = page.getByRole('button', { name: 'Message from Tarnwick: Debug: tap me to open the chat.' });
    await pill.waitFor();
    await page.waitForTimeout(900);
    const box = await pill.boundingBox();
    const balloonsShown = () => page.locator('.balloon').count();
    // 6 px off the pill is not near it; 3 px is.
    await page.mouse.move(box.x + box.width / 2, box.y - 6);
    await page.waitForTimeout(200);
    expect(await balloonsShown()).toBe(0);
    await page.mouse.move(box.x + box.width / 2, box.y - 3);
    await expect.poll(balloonsShown).toBeGreaterThan(0);
    // Dictation off (never chosen, and the program's switch off): no listeners.
    const listening = () => page.evaluate(() => window.__listening.has('tarnwick:transcription-start'));
    expect(await listening()).toBe(false);
    // Turned on in another window: the listeners come.
    await page.evaluate(() => {
      localStorage.setItem('tarnwick.voiceDictation', 'true');
      window.dispatchEvent(new StorageEvent('storage', { key: 'tarnwick.voiceDictation', newValue: 'true' }));
    });
    await expect.poll(listening).toBe(true);
    await emit(page, 'tarnwick:transcription-start', { session_id: 'S1', destination: 'chat' });
    await expect.poll(() => page.locator('.quib.glow').count()).toBe(1);
    await page.evaluate(() => {
      localStorage.setItem('tarnwick.voiceDictation', 'false');
      window.dispatchEvent(new StorageEvent('storage', { key: 'tarnwick.voiceDictation', newValue: 'false' }));
    });
    await expect.poll(listening).toBe(false);
    await expect.poll(() => page.locator('.quib.glow').count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it('with no dictation choice stored, tells the program at start that dictation is off, the default', async () => {
    const { page, problems } = await openQuib(b);
    await expect
      .poll(async () => (await calls(page)).filter((c) => c.cmd === 'set_voice_dictation_enabled').map((c) => c.args))
      .toEqual([{ enabled: false }]);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe(null);
    expect(problems).toEqual([]);
  });

  it('hands the stored shortcuts to the program at start, each step on its own', async () => {
    const { page } = await openQuib(
      b,
      { fail: { set_tarnwick_modifier_enabled: 'no key state here' } },
      {
        keepStorage: true,
        micAllowed: false
      }
    );
    await page.evaluate(() => {
      localStorage.setItem('tarnwick.shortcut.tarnwickKey', 'left_control');
      localStorage.setItem('tarnwick.chord.fallbackShortcut', JSON.stringify({ meta: true, key: 'kk' }));
      localStorage.setItem('tarnwick.fieldQuib', 'false');
      localStorage.setItem('tarnwick.voiceDictation', 'true');
      window.__daemon.fail.set_tarnwick_modifier_enabled = 'no key state here';
    });
    await page.reload();
    const order = [
      'set_tarnwick_modifier_key',
      'set_tarnwick_modifier_enabled',
      'set_transcription_modifier_key',
      'set_chord_cmd_shift_g',
      'set_fallback_chord',
      'set_field_quib_enabled',
      'set_voice_dictation_enabled'
    ];
    await expect
      .poll(async () => (await calls(page)).map((c) => c.cmd).filter((c) => order.includes(c)))
      .toEqual(order);
    const args = Object.fromEntries((await calls(page)).filter((c) => order.includes(c.cmd)).map((c) => [c.cmd, c.args]));
    expect(args.set_tarnwick_modifier_key).toEqual({ key: 'left_control' });
    // A chord with a two-letter key falls back to the default.
    expect(args.set_fallback_chord).toEqual({ chord: { meta: true, shift: true, alt: false, control: false, key: 'g' } });
    expect(args.set_field_quib_enabled).toEqual({ enabled: false });
    // The microphone said no: the stored switch follows the program.
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe('false');
  });
});
