import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, holdClock } from './browser.js';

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
  Object.assign(window.__handlers, {
    'plugin:window|available_monitors': () => [m],
    'plugin:window|current_monitor': () => m,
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
    companion_cursor: () => d.pointer ?? { inside: false, x: 0, y: 0 },
    companion_hovered: () => d.hovered === true,
    'plugin:window|set_ignore_cursor_events': ({ value }) => {
      d.ignoring = value;
      return null;
    },
    companion_chat_open_focused: () => null,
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
  await expect.poll(async () => (await win(r.page)).width, SLOW).toBe(72);
  // The countdown's numbers last a second each: the clock stands still
  // between the test's steps.
  if (extra.clock) await holdClock(r.page);
  return r;
}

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
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
    // The quib is where a 480 × 400 window 48 px from the corner has it:
    // half its width in, 84 px above its bottom.
    await expect.poll(() => quibCentre(page), SLOW).toEqual({ x: 1280 - 48 - 240, y: 800 - 48 - 84 });
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.companion.pos'))).toBeNull();
    expect(await page.locator('.stage.facing-left').count()).toBe(1);
    // Starting asks the model for nothing.
    expect(await calls(page, 'generate_chat_suggestions')).toEqual([]);
    expect(problems).toEqual([]);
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
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
    expect((await calls(page, 'mark_onboarding_done')).length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    await expect.poll(() => emitted('tarnwick:open-chat')).toEqual([
      { prefill: 'What do you know about me so far?', auto_send: false, attachment: null, source: 'tutorial' }
    ]);
    expect(await calls(page, 'companion_chat_open_focused')).toHaveLength(1);
    expect(await page.locator('.quib.glow').count()).toBe(0);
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

  it('lets the pointer through the tutorial window except near the quib and the clip, and a focusing click on Replay replays', async () => {
    const { page, problems } = await openQuib(b, {}, { clock: true });
    const ended = async () =>
      (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === 'tarnwick:tutorial-video-ended').length;
    const pointerAt = async (x, y, inside = true) => {
      await page.evaluate((p) => (window.__daemon.pointer = p), { inside, x, y });
      await page.clock.runFor(60);
    };
    const ignoring = () => page.evaluate(() => window.__daemon.ignoring);
    // Before any tutorial the window takes the pointer everywhere and nobody asks where it is.
    await page.clock.runFor(500);
    expect(await calls(page, 'companion_cursor')).toEqual([]);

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

    // The tutorial over, the window takes the pointer everywhere again.
    await pointerAt(6, 394);
    expect(await ignoring()).toBe(true);
    await emit(page, 'tarnwick:onboarding-complete', { source: 'native' });
    await page.clock.runFor(100);
    expect(await ignoring()).toBe(false);
    const asked = (await calls(page, 'companion_cursor')).length;
    await page.clock.runFor(1000);
    expect((await calls(page, 'companion_cursor')).length).toBe(asked);
    problems.push(...problems.splice(0).filter((p) => !/Failed to load resource/.test(p)));
    expect(problems).toEqual([]);
    await page.close();
  });

  it('at scale 2 on a 1280 × 1024 screen rests in the corner, and grows around the quib without moving it', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS }, { screen: { width: 1280, height: 1024, scale: 2 } });
    // 640 × 512 logical: 48 px from the right and bottom edges.
    const corner = { x: 640 - 48 - 36, y: 512 - 48 - 36 };
    await expect.poll(() => quibCentre(page), SLOW).toEqual(corner);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    await expect.poll(() => page.locator('.balloon').count(), SLOW).toBe(3);
    // The window stops 8 px from the screen's edges; the quib stays put.
    // (Its size and its place are two calls of the host: the test reads
    // the window once both are done.)
    await expect.poll(() => win(page), SLOW).toEqual({ x: 640 - 480 - 8, y: 512 - 400 - 8, width: 480, height: 400 });
    expect(await quibCentre(page)).toEqual(corner);
    for (const balloon of await page.locator('.balloon').all()) {
      const box = await balloon.boundingBox();
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(480);
    }
    await page.mouse.move(1, 1);
    await page.evaluate(() => document.querySelector('.stage').dispatchEvent(new PointerEvent('pointerleave')));
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
    await expect.poll(() => quibCentre(page), SLOW).toEqual(corner);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('grows around the quib to show three balloons and sends a clicked one to the chat', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS });
    const before = await quibCentre(page);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    await expect.poll(() => quibCentre(page), SLOW).toEqual(before);
    // The suggestions are asked for when the pointer first comes to the quib.
    await expect
      .poll(() => page.locator('.balloon').allTextContents(), SLOW)
      .toEqual(['Catch me up on the Atlas lau…', 'Prep me', 'Find loose ends']);
    expect(await calls(page, 'generate_chat_suggestions')).toHaveLength(1);

    await page.getByRole('button', { name: 'Prep me' }).click();
    await expect.poll(async () => (await calls(page, 'companion_chat_open_focused')).length).toBe(1);
    await expect
      .poll(async () => (await calls(page, 'plugin:event|emit')).map((c) => [c.args.event, c.args.payload]))
      .toContainEqual([
        'tarnwick:open-chat',
        { prefill: 'Prep me for the 3pm with Bo.', auto_send: true, attachment: null, source: 'suggestion' }
      ]);
    // The clicked balloon gives way to the next chip on the next visit (the
    // window shrank away from the pointer when the chat opened).
    await page.mouse.move(900, 650);
    await page.evaluate(() => document.querySelector('.stage').dispatchEvent(new PointerEvent('pointerleave')));
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).hover();
    await expect
      .poll(() => page.locator('.balloon').allTextContents())
      .toEqual(['Catch me up on the Atlas lau…', 'Find loose ends', 'Draft the update']);

    // Leaving the window shrinks it back around the quib.
    await page.mouse.move(1, 1);
    await page.evaluate(() => document.querySelector('.stage').dispatchEvent(new PointerEvent('pointerleave')));
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
    await expect.poll(() => quibCentre(page), SLOW).toEqual(before);
    expect(problems).toEqual([]);
  });

  it('takes its balloons away once the chat opens, and brings them back only when the pointer comes again', async () => {
    const { page, problems } = await openQuib(b, { suggestions: CHIPS });
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    const balloons = () => page.locator('.balloon').allTextContents();
    // A leave the page hears, with the pointer on the window or off it as
    // the program finds it; done once the page has asked and heard back.
    const leaveStage = async (over, what) => {
      const asked = (await calls(page, 'companion_hovered')).length;
      await page.evaluate((o) => {
        window.__daemon.hovered = o;
        document.querySelector('.stage').dispatchEvent(new PointerEvent('pointerleave'));
      }, over);
      await expect.poll(async () => (await calls(page, 'companion_hovered')).length, what).toBe(asked + 1);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    };
    const cases = [
      ['a click on the quib', () => quib.click()],
      ['a click on a balloon', () => page.getByRole('button', { name: 'Find loose ends' }).click()]
    ];
    for (const [what, open] of cases) {
      await quib.hover();
      await expect.poll(balloons, SLOW).toHaveLength(3);
      const opened = (await calls(page, 'companion_chat_open_focused')).length;
      await open();
      await expect.poll(async () => (await calls(page, 'companion_chat_open_focused')).length, what).toBe(opened + 1);
      // The window shrinking around the quib, or the panel appearing over
      // it, crosses the pointer out and in again while it stays on the
      // window; the page hears a leave and the pointer coming to the quib.
      await leaveStage(true, what);
      await quib.dispatchEvent('pointerenter');
      await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
      expect(await balloons(), what).toEqual([]);
      await quib.dispatchEvent('pointermove');
      expect(await balloons(), what).toEqual([]);
      // The pointer leaving the window and coming back is a new visit.
      await page.mouse.move(900, 650);
      await leaveStage(false, what);
    }
    await quib.hover();
    await expect.poll(balloons, SLOW).toHaveLength(3);
    expect(problems).toEqual([]);
  });

  it('opens the chat on a click but not after a drag', async () => {
    const { page } = await openQuib(b);
    const quib = page.getByRole('button', { name: 'Tarnwick', exact: true });
    // The pointer on the quib grows the window first (its balloons).
    await quib.hover();
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(480);
    const box = await quib.boundingBox();
    await page.mouse.move(box.x + 30, box.y + 30);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 30);
    await page.mouse.up();
    await expect.poll(async () => (await calls(page, 'plugin:window|start_dragging')).length).toBe(1);
    expect(await calls(page, 'companion_chat_open_focused')).toEqual([]);
    // Once the window has stood still, a plain click opens the chat.
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.companion.pos')), SLOW).not.toBeNull();
    await quib.click();
    await expect.poll(async () => (await calls(page, 'companion_chat_open_focused')).length).toBe(1);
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
    await expect.poll(async () => (await win(page)).width, SLOW).toBe(72);
    await page.getByRole('button', { name: 'Tarnwick', exact: true }).click();
    await expect.poll(async () => (await calls(page, 'companion_chat_open_focused')).length).toBe(1);
    expect(await page.getByLabel('Unread message').count()).toBe(0);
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
