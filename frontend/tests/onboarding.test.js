import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, soundSpy, holdClock, stroke } from './browser.js';

if (!haveChromium) console.warn(`onboarding page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

const SIGNED_IN = { signin: true, consent: true };
const steps = async (page) =>
  (await calls(page, 'analytics_send')).map((c) => c.args?.properties?.step ?? c.args?.event).filter(Boolean);
const guideMessages = async (page) =>
  (await calls(page, 'plugin:event|emit_to'))
    .filter((c) => c.args.event === 'tarnwick:onboarding-guide-msg')
    .map((c) => c.args.payload);
const sounds = (page) =>
  page.evaluate(() => window.__sounds.map((s) => [s.file, s.loop, s.volume, s.ramps, s.stopped]));
const emitHost = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__TARNWICK__.emit(e, p), [event, payload]);

describe.skipIf(!haveChromium)('onboarding window', { timeout: 90000 }, () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('signs in, asks consent, then plays the reveal and its key demonstration', async () => {
    const { page, problems } = await openPage(b, '/onboarding', { label: 'onboarding', clock: true, more: soundSpy });
    await page.clock.runFor(100);
    await expect.poll(() => page.locator('.sub').first().textContent()).toBe(
      'Sign in to start. Your data stays on your computer.'
    );
    await emitHost(page, 'auth-changed', { signed_in: true });
    await page.clock.runFor(700);
    await expect.poll(async () => (await calls(page, 'onboarding_phase_mark')).map((c) => c.args.phase)).toEqual([
      'signin'
    ]);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Your memory stays here');
    // The box says what it would read, so that the user can leave it.
    const seedBox = page.getByRole('checkbox', { name: /Start from what I already did/ });
    expect(await seedBox.isChecked()).toBe(true);
    const reads = await page.getByTestId('seed-reads').textContent();
    for (const what of ['pages you visited in the last 90 days', 'names of the files you opened', 'titles of the windows'])
      expect(reads).toContain(what);
    expect(await seedBox.getAttribute('aria-describedby')).toBe('seed-reads');
    // The user leaves their history out of the memory.
    await seedBox.uncheck();
    await page.getByRole('button', { name: 'Allow and continue' }).click();
    await expect.poll(async () => (await calls(page, 'seed_consent_set')).map((c) => c.args)).toEqual([
      { granted: false }
    ]);
    expect((await calls(page, 'onboarding_seed_consent_set')).map((c) => c.args)).toEqual([{ consent: false }]);
    await expect.poll(async () => (await calls(page, 'onboarding_phase_mark')).map((c) => c.args.phase)).toEqual([
      'signin',
      'consent'
    ]);
    await page.clock.runFor(1000 + 2200 + 100);
    await expect.poll(() => page.locator('.title').textContent()).toContain('welcome to');
    expect((await calls(page, 'onboarding_cinematic_set')).map((c) => c.args)).toEqual([{ onStage: true }]);
    await page.clock.runFor(1800 + 100);
    await expect.poll(() => page.locator('.gold').textContent()).toBe('Tarnwick');
    // (headless chromium lets a page play sound before any click or key;
    // the player's own rule for that is tested with its module)
    await expect.poll(() => sounds(page)).toEqual([['/finished1.mp3', false, 0.55, [], false]]);
    await page.clock.runFor(2800 + 1100 + 400 + 450 + 300 + 22 * 70 + 600);
    await expect.poll(() => page.getByTestId('keycap').textContent()).toContain('Shift');
    // The key strip fits the window, the lit right Shift whole in it, at
    // the window's own width as at a wide one.
    for (const width of [1000, 460]) {
      await page.setViewportSize({ width, height: 700 });
      const lit = await page.locator('.rowkey.lit').evaluate((e) => {
        const r = e.getBoundingClientRect();
        const row = e.parentElement.getBoundingClientRect();
        return { left: r.left, right: r.right, width: r.width, rowLeft: row.left, rowRight: row.right, text: e.textContent };
      });
      expect(lit.text).toBe('Shift');
      expect(lit.left).toBeGreaterThanOrEqual(0);
      expect(lit.right).toBeLessThanOrEqual(width);
      expect(lit.rowLeft).toBeGreaterThanOrEqual(0);
      expect(lit.rowRight).toBeLessThanOrEqual(width);
      expect(lit.width).toBeGreaterThan(40);
    }
    await page.setViewportSize({ width: 1000, height: 720 });
    expect(await page.locator('.question').textContent()).toBe('What can Tarnwick do?');

    // A capital typed with the other Shift is typing, not a miss.
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyA');
    await page.keyboard.up('ShiftLeft');
    await page.clock.runFor(100);
    expect(await page.getByRole('status').textContent()).not.toContain('That’s left Shift');
    expect(await steps(page)).not.toContain('v2_key_miss');
    // The wrong Shift, then a held one, then a tap.
    await page.keyboard.press('ShiftLeft');
    await expect.poll(() => page.getByRole('status').textContent()).toBe(
      'That’s left Shift. Tap right Shift, at the right end of the bottom row of letters.'
    );
    await stroke(page, 'ShiftRight', 700);
    await expect.poll(() => page.getByRole('status').textContent()).toBe("press the right Shift key quickly, don't hold");
    // A tap the page was too busy to see at once: its handlers ran a second
    // later, the keys' stamps 120 ms apart. It is a tap.
    await stroke(page, 'ShiftRight', 120, 1000);
    await page.clock.runFor(1000 + 50 * 33);
    await expect.poll(() => page.locator('.answer').first().textContent()).toBe(
      'I live in every textbox on your computer.'
    );
    const s = await steps(page);
    expect(s).toEqual(expect.arrayContaining(['v2_signin_shown', 'v2_signed_in', 'v2_consent_completed', 'v2_celebration', 'v2_cine_key_shown', 'v2_key_miss', 'v2_cine_key_tapped']));

    // The practice follows: the window hides and the guide takes over.
    await page.clock.runFor(2 * 50 * 33 + 3 * 310 + 1900 + 1600 + 750 + 100);
    await expect.poll(async () => (await calls(page, 'hide_onboarding_window')).length).toBe(1);
    expect((await calls(page, 'tutorial_set_active')).map((c) => c.args)).toEqual([{ active: true }]);
    expect((await calls(page, 'onboarding_guide')).at(-1).args).toEqual({
      anchorX: null,
      anchorY: null,
      spot: 'br',
      visible: true
    });
    await page.clock.runFor(700);
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Hello! Click in any text box and press right Shift {{key}}. Try it in a text editor, your browser, or any app.'
    );
    expect(problems).toEqual([]);
    await page.close();
  });

  // Resumed after sign-in and consent: the reveal, its key tap, and practice.
  async function toPractice(more) {
    const opened = await openPage(b, '/onboarding', {
      label: 'onboarding',
      clock: true,
      daemon: { onboarding: SIGNED_IN, tarnwickKey: 'right_control' },
      more
    });
    const { page } = opened;
    await page.clock.runFor(100);
    await expect.poll(async () => (await steps(page)).includes('v2_reveal_resumed')).toBe(true);
    await page.clock.runFor(1000 + 2200 + 1800 + 2800 + 1100 + 450 + 400 + 300 + 22 * 70 + 600);
    await expect.poll(() => page.getByTestId('keycap').textContent()).toContain('Ctrl');
    await page.keyboard.press('ControlRight');
    await page.clock.runFor(1000 + 3 * 50 * 33 + 3 * 310 + 1900 + 1600 + 750 + 700);
    await expect.poll(async () => (await calls(page, 'tutorial_set_active')).length).toBe(1);
    return opened;
  }
  // The desktop program's position picker, which starts and shows.
  function picker() {
    window.__handlers.companion_chat_position_pick_start = () => null;
    window.__handlers.companion_chat_position_pick_end = () => 'top';
  }

  it('practises in other programs: hints, the offer, a declined second round, the aquarium placed and completion', async () => {
    const { page, problems } = await toPractice([soundSpy, picker]);
    const started = (await calls(page, 'analytics_send')).find((c) => c.args?.event === 'onboarding_started');
    expect(started.args.properties).toMatchObject({ entry: 'reveal', gf_key: 'right_control', attempt_id: 'attempt-1' });

    // Three held presses: three hints, the third kept.
    for (const n of [1, 2, 3, 4]) {
      await emitHost(page, 'tarnwick:onboarding-key-miss', { reason: 'held' });
      await page.clock.runFor(50);
      const last = (await guideMessages(page)).at(-1);
      expect(last.anger).toBe(n);
    }
    const texts = (await guideMessages(page)).map((m) => m.msg);
    expect(texts).toEqual(
      expect.arrayContaining([
        'Tap right Ctrl quickly. Do not hold it.',
        'Shorter! Tap it quickly, do not hold it down.',
        'Release the key quickly; holding it starts a different action.'
      ])
    );
    // A rewrite in the product's own window does not count; one elsewhere does.
    await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app: 'Tarnwick' });
    await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app: 'gedit' });
    await page.clock.runFor(2100);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe('Nice, it works! Want to try two more?');
    expect((await guideMessages(page)).at(-1).choices.map((c) => c.id)).toEqual(['more', 'done']);
    expect((await calls(page, 'onboarding_guide')).at(-1).args.spot).toBe('bl');

    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'done');
    // Before it completes, the user chooses where the aquarium lives: the
    // guide moves to the top right and says so once it got there.
    await expect.poll(async () => (await calls(page, 'companion_chat_position_pick_start')).length).toBe(1);
    expect((await calls(page, 'onboarding_guide')).at(-1).args).toMatchObject({ spot: 'tr', visible: true });
    await page.clock.runFor(2100);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      'One last thing! Choose where my aquarium lives. Press one of the spots on the screen.'
    );
    expect((await guideMessages(page)).at(-1)).toMatchObject({ clickable: false, choices: [] });
    await emitHost(page, 'tarnwick:position-picker-shown', {});
    // Shown, the picker waits for the user as long as they take.
    await page.clock.runFor(30000);
    expect(await calls(page, 'finish_onboarding_v2')).toEqual([]);
    // The window's marks: attempted, not yet finished.
    expect(await page.evaluate(() => ['tarnwick-onboarding', 'tarnwick-view', 'tarnwick-first-launch', 'tarnwick.v2.attempted'].map((k) => localStorage.getItem(k)))).toEqual([null, null, null, '1']);
    await emitHost(page, 'tarnwick:position-picked', { position: 'bottom-left', chosen: true });
    await page.clock.runFor(100);
    await expect.poll(async () => (await calls(page, 'finish_onboarding_v2')).map((c) => c.args)).toEqual([
      { wildLanded: true }
    ]);
    const placeSteps = (await calls(page, 'analytics_send')).map((c) => c.args?.properties).filter((p) => p?.step?.startsWith('v2_place'));
    expect(placeSteps).toEqual([
      expect.objectContaining({ step: 'v2_place_shown', beat: 'place' }),
      expect.objectContaining({ step: 'v2_place_picked', position: 'bottom-left' })
    ]);
    expect((await calls(page, 'onboarding_guide')).at(-1).args.visible).toBe(false);
    await expect.poll(async () => (await calls(page, 'reset_onboarding_window_cmd')).length).toBe(1);
    // Finished: the next view is the chat, and the companion's first launch is due.
    expect(await page.evaluate(() => ['tarnwick-onboarding', 'tarnwick-view', 'tarnwick-first-launch', 'tarnwick.v2.attempted'].map((k) => localStorage.getItem(k)))).toEqual(['done', 'chat', 'true', '1']);
    const completed = (await calls(page, 'analytics_send')).find((c) => c.args?.event === 'onboarding_completed');
    expect(completed.args.properties).toMatchObject({ wild_rewrite: true, reps: 1, attempt_id: 'attempt-1' });
    // The reveal's chime, then each miss plopped louder, up to 0.8; completion chimed.
    const plop = (v) => ['/plopp.mp3', false, v, [], false];
    expect(await sounds(page)).toEqual([['/finished1.mp3', false, 0.55, [], false], plop(0.5), plop(0.62), plop(0.74), plop(0.8), ['/finished1.mp3', false, 1, [], false]]);
    expect(problems).toEqual([]);
    await page.close();
  });

  // A Wayland desktop: GNOME, where the program can add the rewrite's
  // shortcut on the user's yes, and KDE, where the user makes it.
  function gnomeWayland() {
    window.__handlers.desktop_keys_notice = () => 'On this Wayland desktop no program can see a tap of a key on its own.';
    window.__handlers.desktop_shortcuts_offer = () => ({
      desktop: 'gnome',
      keys: [
        { keys: 'Super+Shift+G', option: '--rewrite' },
        { keys: 'Super+Shift+E', option: '--edit' }
      ],
      made: false
    });
    let asked = 0;
    window.__handlers.desktop_shortcuts_make = () => {
      asked += 1;
      if (asked === 1) throw 'the settings are read-only';
      return { made: true };
    };
  }
  function kdeWayland() {
    window.__handlers.desktop_keys_notice = () => 'On this Wayland desktop no program can see a tap of a key on its own.';
  }

  it("on a Wayland desktop says which key reaches other programs, and makes GNOME's shortcut only on the user's yes", async () => {
    const { page, problems } = await toPractice([picker, gnomeWayland]);
    await page.clock.runFor(700);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      'On this desktop Tarnwick cannot see right Ctrl in other programs. It can add a GNOME shortcut for you instead: Super+Shift+G rewrites the text box you are in. Your other shortcuts stay as they are.'
    );
    expect((await guideMessages(page)).at(-1).choices).toEqual([{ id: 'desktop-shortcuts', label: 'Add the shortcut', primary: true }]);
    await page.clock.runFor(5000);
    expect(await calls(page, 'desktop_shortcuts_make')).toEqual([]);
    // A refusal is said, and the offer stays.
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'desktop-shortcuts');
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      'The shortcut could not be made: the settings are read-only'
    );
    await page.clock.runFor(8100);
    await expect.poll(async () => (await guideMessages(page)).at(-1).choices.map((c) => c.id)).toEqual(['desktop-shortcuts']);
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'desktop-shortcuts');
    await page.clock.runFor(700);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      'Hello! Click in any text box and press Super+Shift+G. Try it in a text editor, your browser, or any app.'
    );
    expect((await guideMessages(page)).at(-1).choices).toEqual([]);
    expect((await calls(page, 'desktop_shortcuts_make')).length).toBe(2);
    // The next practice names the same shortcut.
    await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app: 'gedit' });
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'more');
    await page.clock.runFor(2100);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      'Great! Open an email in your mail program or in webmail in your browser. Type "Reply in a friendly way", then press Super+Shift+G.'
    );
    expect(problems).toEqual([]);
    await page.close();
  });

  it('on a Wayland desktop where the user makes the shortcut, says how and offers nothing to press', async () => {
    const { page, problems } = await toPractice([picker, kdeWayland]);
    await page.clock.runFor(700);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe(
      "On this desktop Tarnwick cannot see right Ctrl in other programs. Give it a shortcut in your desktop's keyboard settings that runs the command tarnwick --rewrite (Settings, Inline rewrite says how), then click in any text box and press it."
    );
    expect((await guideMessages(page)).at(-1).choices).toEqual([]);
    // Its first rewrite through that shortcut counts as the key's would.
    await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app: 'gedit' });
    await page.clock.runFor(2100);
    await expect.poll(async () => (await guideMessages(page)).at(-1).msg).toBe('Nice, it works! Want to try two more?');
    expect(await calls(page, 'desktop_shortcuts_make')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['a picker that does not show within 10 s', picker, 'picker_not_shown'],
    ['a picker that cannot start', () => (window.__daemon.fail.companion_chat_position_pick_start = 'the position picker window could not be built'), 'start_failed: the position picker window could not be built']
  ])('%s lets onboarding complete without a place', async (_name, more, reason) => {
    const { page, problems } = await toPractice(more);
    await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app: 'gedit' });
    await page.clock.runFor(2100);
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'done');
    await page.clock.runFor(9000);
    if (reason === 'picker_not_shown') expect(await calls(page, 'finish_onboarding_v2')).toEqual([]);
    await page.clock.runFor(1100);
    await expect.poll(async () => (await calls(page, 'finish_onboarding_v2')).map((c) => c.args)).toEqual([{ wildLanded: true }]);
    const unavailable = (await calls(page, 'analytics_send')).map((c) => c.args?.properties).filter((p) => p?.step === 'v2_place_unavailable');
    expect(unavailable).toEqual([expect.objectContaining({ reason })]);
    expect((await calls(page, 'companion_chat_position_pick_end')).map((c) => c.args)).toEqual([{ position: null }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('offers the AI programs found for the third practice, opens one and ends when the bridge is asked', async () => {
    const { page, problems } = await toPractice(() => {
      window.__aiActivity = { last_ms: null, client: null, kind: null };
      window.__handlers.ai_apps_installed = () => ['Cursor', 'Zed'];
      // Cursor opens without a field for the question; Zed is asked it.
      window.__handlers.onboarding_ai_open_prompt = ({ app }) =>
        app === 'Zed' ? true : new Promise((done) => (window.__releaseOpen = () => done(false)));
      window.__handlers.mcp_last_activity = () => window.__aiActivity;
      window.__handlers.onboarding_ai_rep_watch = () => null;
    });
    for (const app of ['gedit', 'firefox']) {
      await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app });
      await page.clock.runFor(2100);
    }
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Tarnwick works with AI apps too. Press a button below. I will ask a question there for you.'
    );
    expect((await guideMessages(page)).at(-1).choices).toEqual([
      { id: 'ai:Cursor', label: 'Open Cursor', primary: true },
      { id: 'ai:Zed', label: 'Open Zed', primary: false }
    ]);
    expect((await calls(page, 'onboarding_ai_rep_watch')).map((c) => c.args)).toEqual([{ active: true }]);
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'ai:Cursor');
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Opening Cursor. I will ask the question for you.'
    );
    await page.evaluate(() => window.__releaseOpen());
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Cursor is open with a question ready. Press Enter there to send it.'
    );
    // Another program, which the program did ask.
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'ai:Zed');
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'I asked Zed “Can I use Tarnwick here?” for you. Read its answer.'
    );
    expect((await calls(page, 'onboarding_ai_open_prompt')).map((c) => c.args)).toEqual([
      { app: 'Cursor', prompt: 'Can I use Tarnwick here?' },
      { app: 'Zed', prompt: 'Can I use Tarnwick here?' }
    ]);
    // Activity from before the practice started does not count.
    await page.evaluate(() => (window.__aiActivity = { last_ms: 1, client: 'cursor', kind: 'tool' }));
    await page.clock.runFor(3100);
    expect((await guideMessages(page)).at(-1).msg).toContain('I asked Zed');
    // After a minute the guide can be pressed to say it is done.
    await page.clock.runFor(60000);
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toContain(' Press me when done.');
    expect((await guideMessages(page)).at(-1).clickable).toBe(true);
    await page.evaluate(() => (window.__aiActivity = { last_ms: Date.now(), client: 'cursor', kind: 'tool' }));
    await page.clock.runFor(1600);
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Well done! You are ready. You can find more tutorials in Settings.'
    );
    expect((await calls(page, 'onboarding_ai_rep_watch')).map((c) => c.args)).toEqual([{ active: true }, { active: false }]);
    const s = (await calls(page, 'analytics_send')).map((c) => c.args?.properties?.step).filter(Boolean);
    expect(s).toEqual(expect.arrayContaining(['v2_ai_rep_shown', 'v2_ai_rep_open_pressed', 'v2_ai_rep_press_ready', 'v2_ai_rep_detected']));
    expect(problems).toEqual([]);
    await page.close();
  });

  it('reads the answer for ten seconds once the program sent the question itself, then finishes the practice', async () => {
    const { page, problems } = await toPractice(() => {
      window.__handlers.ai_apps_installed = () => ['Zed'];
      window.__handlers.onboarding_ai_open_prompt = () => true;
      window.__handlers.mcp_last_activity = () => ({ last_ms: null, client: null, kind: null });
      window.__handlers.onboarding_ai_rep_watch = () => null;
    });
    for (const app of ['gedit', 'firefox']) {
      await emitHost(page, 'tarnwick:tutorial-inline-rewrite-landed', { app });
      await page.clock.runFor(2100);
    }
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Tarnwick works with AI apps too. Press the button below. I will ask a question there for you.'
    );
    await emitHost(page, 'tarnwick:onboarding-guide-choice', 'ai:Zed');
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'I asked Zed “Can I use Tarnwick here?” for you. Read its answer.'
    );
    await emitHost(page, 'tarnwick:onboarding-ai-send', { app: 'Zed', auto: true });
    await emitHost(page, 'tarnwick:onboarding-ai-send', { app: 'Zed', auto: true });  // once only
    const sent = async () =>
      (await calls(page, 'analytics_send')).map((c) => c.args?.properties).filter((p) => p?.step?.startsWith('v2_ai_rep_sent'));
    await expect.poll(async () => (await sent()).map((p) => p.step)).toEqual(['v2_ai_rep_sent']);
    expect((await sent())[0]).toEqual(expect.objectContaining({ app: 'Zed', auto: true }));
    // The answer is read for ten seconds, not three.
    await page.clock.runFor(9000);
    expect((await sent()).map((p) => p.step)).toEqual(['v2_ai_rep_sent']);
    await page.clock.runFor(1100);
    await expect.poll(async () => (await sent()).map((p) => p.step)).toEqual(['v2_ai_rep_sent', 'v2_ai_rep_sent_advanced']);
    await expect.poll(async () => (await guideMessages(page)).at(-1)?.msg).toBe(
      'Well done! You are ready. You can find more tutorials in Settings.'
    );
    expect(problems).toEqual([]);
    await page.close();
  });

  it('without an account service says so at the sign-in beat and goes on', async () => {
    const { page, problems } = await openPage(b, '/onboarding', {
      label: 'onboarding',
      daemon: {
        modelAccess: {
          usable: false,
          route: 'endpoint_needed',
          account_service: false,
          reason: 'Tarnwick needs a model endpoint to do this. Put the address and model of yours in ~/.tarnwick/byok.toml',
          endpoint: null,
          byok_path: '~/.tarnwick/byok.toml'
        }
      }
    });
    await expect.poll(() => page.locator('h1').textContent()).toBe('A model endpoint is needed');
    expect(await page.getByPlaceholder('you@example.com').count()).toBe(0);
    await page.getByRole('button', { name: 'Continue without it' }).click();
    await expect.poll(async () => (await calls(page, 'onboarding_phase_mark')).map((c) => c.args.phase)).toEqual([
      'signin'
    ]);
    await expect.poll(() => page.locator('h1').textContent()).toBe('Your memory stays here');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('stores the signed-in name in the profiles and reports it once, also when the program could not save it', async () => {
    const { page, problems } = await openPage(b, '/onboarding', {
      label: 'onboarding',
      clock: true,
      daemon: { onboarding: SIGNED_IN },
      more: () => {
        const me = { signed_in: true, email: 'ann@example.org', name: '  Ann Lee ', user_id: 'u-1' };
        window.__handlers.auth_status_local = () => me;
        window.__handlers.auth_status = () => me;
        window.__handlers.set_profile_name = () => {
          throw new Error('the daemon is down');
        };
      }
    });
    await page.clock.runFor(100);
    await expect.poll(async () => (await calls(page, 'set_profile_name')).map((c) => c.args)).toEqual([
      { name: 'Ann Lee', email: 'ann@example.org' }
    ]);
    const submitted = async () =>
      (await calls(page, 'analytics_send')).filter((c) => c.args?.event === 'onboarding_profile_submitted');
    await expect.poll(async () => (await submitted()).length).toBe(1);
    expect((await submitted())[0].args.properties).toEqual(
      expect.objectContaining({ attempt_id: 'attempt-1', name: 'Ann Lee', email: 'ann@example.org', source: 'oauth_provider' })
    );
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem('tarnwick-user')))).toEqual(
      expect.objectContaining({ name: 'Ann Lee' })
    );
    // Another change of the account status sends nothing again.
    await emitHost(page, 'auth-changed', { signed_in: true });
    await page.clock.runFor(700);
    expect((await calls(page, 'set_profile_name')).length).toBe(1);
    expect((await submitted()).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('links the legal pages this installation has, and draws a Japanese keyboard where there is one', async () => {
    const { page, problems } = await openPage(b, '/onboarding', {
      label: 'onboarding',
      more: () => {
        window.__handlers.help_links = () => ({
          links: { privacy: 'https://legal.example/privacy', terms: 'https://legal.example/terms', docs: 'https://d.example' },
          creators: []
        });
      }
    });
    const legal = page.getByRole('navigation', { name: 'Legal links' });
    await expect.poll(() => legal.getByRole('button').allTextContents()).toEqual(['Privacy Policy', 'Terms of Service']);
    await legal.getByRole('button', { name: 'Terms of Service' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual([
      'https://legal.example/terms'
    ]);
    await page.close();

    // Only the privacy page set: only its link; none set: no links at all.
    for (const [links, shown] of [
      [{ privacy: 'https://legal.example/privacy' }, ['Privacy Policy']],
      [{}, []]
    ]) {
      const one = await openPage(b, '/onboarding', {
        label: 'onboarding',
        more: [(o) => (window.__handlers.help_links = () => ({ links: o.links, creators: [] }))],
        links
      });
      await expect.poll(() => one.page.getByText('Sign in to start. Your data stays on your computer.').count()).toBe(1);
      await expect.poll(async () => (await calls(one.page, 'help_links')).length).toBe(1);
      expect(await one.page.getByRole('navigation', { name: 'Legal links' }).getByRole('button').allTextContents()).toEqual(shown);
      problems.push(...one.problems);
      await one.page.close();
    }

    const jp = await openPage(b, '/onboarding', {
      label: 'onboarding',
      clock: true,
      daemon: { onboarding: SIGNED_IN, tarnwickKey: 'right_option' },
      more: () => (window.__handlers.physical_keyboard_is_jis = () => true)
    });
    await jp.page.clock.runFor(100);
    await expect.poll(async () => (await steps(jp.page)).includes('v2_reveal_resumed')).toBe(true);
    await jp.page.clock.runFor(1000 + 2200 + 1800 + 2800 + 1100 + 450 + 400 + 300 + 22 * 70 + 600);
    await expect.poll(() => jp.page.getByTestId('keycap').count()).toBe(1);
    expect(await jp.page.locator('.rowkey').allTextContents()).toEqual(['Ctrl', 'Super', 'Alt', '無変換', '', '変換', 'かな', 'Alt', 'Ctrl']);
    expect(await jp.page.locator('.rowkey.lit').allTextContents()).toEqual(['Alt']);
    expect([...problems, ...jp.problems]).toEqual([]);
    await jp.page.close();
  });

  it('has its faces from the program itself: every Caudex face, the headline faces preloaded, Inter and JetBrains Mono, and the logo', async () => {
    const { page, problems } = await openPage(b, '/onboarding', { label: 'onboarding' });
    await expect.poll(() => page.locator('.sub').first().textContent()).toBe('Sign in to start. Your data stays on your computer.');
    const preloaded = await page.evaluate(() =>
      [...document.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => new URL(l.href).pathname)
    );
    expect(preloaded).toEqual(['/fonts/caudex/caudex-normal-400-latin.woff2', '/fonts/caudex/caudex-italic-400-latin.woff2']);
    // The style sheet names 24 faces, each of a file that is served.
    const faces = await page.evaluate(async () => {
      const css = await (await fetch('/fonts/caudex.css')).text();
      const urls = [...css.matchAll(/url\(\.\/([^)]+)\)/g)].map((m) => m[1]);
      const served = await Promise.all(urls.map(async (u) => (await fetch(`/fonts/${u}`)).ok));
      const licence = await (await fetch('/fonts/caudex/OFL.txt')).text();
      return {
        faces: (css.match(/@font-face/g) ?? []).length,
        swap: (css.match(/font-display: swap/g) ?? []).length,
        served: served.filter(Boolean).length,
        names: urls.filter((u) => /^caudex\/caudex-(normal|italic)-(400|700)-(greek-ext|greek|runic|vietnamese|latin-ext|latin)\.woff2$/.test(u)).length,
        ofl: licence.includes('SIL Open Font License, Version 1.1')
      };
    });
    expect(faces).toEqual({ faces: 24, swap: 24, served: 24, names: 24, ofl: true });
    // The faces the pages name load, from the program's own files.
    const loaded = await page.evaluate(async () => {
      const want = ['400 120px Caudex', 'italic 400 120px Caudex', '400 14px Inter', '600 14px Inter', '400 14px "JetBrains Mono"'];
      const got = [];
      for (const f of want) got.push([f, (await document.fonts.load(f, 'Tarnwick')).length > 0]);
      // The only faces of these names are those of the program's style sheets.
      const sheets = [...document.styleSheets].map((sh) => sh.href && new URL(sh.href).pathname).filter((h) => h?.startsWith('/fonts/'));
      return { got, sheets };
    });
    expect(loaded.got).toEqual([
      ['400 120px Caudex', true],
      ['italic 400 120px Caudex', true],
      ['400 14px Inter', true],
      ['600 14px Inter', true],
      ['400 14px "JetBrains Mono"', true]
    ]);
    expect(loaded.sheets).toEqual(['/fonts/caudex.css', '/fonts/text.css']);
    // The document's icon is the mascot, 1155 × 779.
    const icon = await page.evaluate(async () => {
      const href = document.querySelector('link[rel="icon"]').href;
      const img = new Image();
      img.src = href;
      await img.decode();
      return [new URL(href).pathname, img.naturalWidth, img.naturalHeight];
    });
    expect(icon).toEqual(['/tarnwick_logo.png', 1155, 779]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closing asks the program to end the onboarding; a finished record shows nothing', async () => {
    const { page, problems } = await openPage(b, '/onboarding', { label: 'onboarding' });
    await page.getByRole('button', { name: 'Close Tarnwick' }).click();
    await expect.poll(async () => (await calls(page, 'cancel_onboarding')).map((c) => c.args)).toEqual([
      { beat: 'signin', stage: null, attemptId: 'attempt-1' }
    ]);
    await page.close();

    const done = await openPage(b, '/onboarding', {
      label: 'onboarding',
      daemon: { onboarding: { signin: true, consent: true, rep: true, welcome: true } }
    });
    await expect.poll(async () => (await calls(done.page, 'onboarding_state_get')).length).toBe(1);
    await done.page.waitForTimeout(300);
    expect(await done.page.locator('main').count()).toBe(0);
    expect(await calls(done.page, 'onboarding_attempt_id_get')).toEqual([]);
    expect([...problems, ...done.problems]).toEqual([]);
    await done.page.close();
  });
});

describe.skipIf(!haveChromium)('practice-rewrite replay', { timeout: 90000 }, () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  // The reply box's text, the page's clock moved on a little each look (the
  // reply lands half a second after its answer, as Tarnwick leaves the box).
  const replyText = async (page) => {
    await page.clock.runFor(100);
    return page.getByRole('textbox', { name: 'Reply' }).textContent();
  };
  const sprite = (page) => page.getByRole('img', { name: 'Tarnwick at work' });

  it('runs the key demonstration, a rewrite of the staged reply and an edit, then leaves', async () => {
    const { page, problems } = await openPage(b, '/onboarding', {
      label: 'onboarding',
      clock: true,
      more: soundSpy,
      daemon: {
        onboarding: { signin: true, consent: true, rep: true, welcome: true },
        practiceReplies: [['Hi Vorid, ', 'I design boats.'], ['hey Vorid! boats are my thing, ten years now.']]
      }
    });
    await holdClock(page);
    await page.clock.runFor(100);
    await expect.poll(async () => (await calls(page, 'onboarding_state_get')).length).toBe(1);
    await emitHost(page, 'tarnwick:tutorial-replay', { kind: 'reps' });
    await page.clock.runFor(1000 + 22 * 70 + 600);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('press the right Shift key on your keyboard');
    // The music fades in; the waiting loop and the chime are ready before they are due.
    await expect.poll(() => page.evaluate(() => window.__decoded.toSorted())).toEqual(['/Quiet%20Morning.mp3', '/finished1.mp3', '/loading1.mp3', '/plopp.mp3']);
    await expect.poll(() => sounds(page)).toEqual([['/Quiet%20Morning.mp3', true, 0, [0.15], false]]);
    await page.keyboard.press('ShiftRight');
    // Tarnwick thinks at the end of the question, which fades before the answer.
    await expect.poll(() => page.getByLabel('Demonstration').getByRole('img', { name: 'Thinking' }).count()).toBe(1);
    await page.clock.runFor(2000 + 100);
    expect(await page.locator('.question.gone').count()).toBe(1);
    expect(await page.getByText('Just type what you want, anywhere.').count()).toBe(0);
    await page.clock.runFor(120 + 1500);
    await expect.poll(() => page.getByText('Just type what you want, anywhere.').count()).toBe(1);
    await page.getByRole('button', { name: 'Next' }).click();
    // The demonstration goes out, then the whole cinema fades before the mail.
    await page.clock.runFor(1300 + 100);
    expect(await page.locator('.cinema.fading').count()).toBe(1);
    expect(await calls(page, 'set_onboarding_workspace_frame')).toEqual([]);
    await page.clock.runFor(700);
    await expect.poll(async () => (await calls(page, 'set_onboarding_workspace_frame')).map((c) => c.args)).toEqual([
      { width: 680, height: 760, dock: null }
    ]);

    // The staged reply: the box lights, the instruction is typed for the
    // user with a caret mark at its end, and the user taps the key.
    const box = page.getByRole('textbox', { name: 'Reply' });
    await page.clock.runFor(1300);
    expect(await page.locator('.replybox.lit').count()).toBe(0);
    await page.clock.runFor(200);
    expect(await page.locator('.replybox.lit').count()).toBe(1);
    await page.clock.runFor(400 + 31 * 90);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Now press right Shift');
    expect(await box.textContent()).toBe('tell her who I am and what I do');
    expect(await box.locator('.caretmark').count()).toBe(1);
    await page.keyboard.press('ShiftRight');
    // Tarnwick sits where the caret was while it writes, and leaves with the reply.
    await expect.poll(() => sprite(page).count()).toBe(1);
    expect(await box.locator('.caretmark').count()).toBe(0);
    await expect.poll(() => replyText(page)).toBe('Hi Vorid, I design boats.');
    expect(await page.locator('.replybox.lit').count()).toBe(0);
    await expect.poll(() => sprite(page).count()).toBe(0);
    await page.clock.runFor(300);
    await expect.poll(() => box.locator('.caretmark').count()).toBe(1);
    const first = (await calls(page, 'practice_rewrite'))[0].args;
    expect(first.text).toBe('tell her who I am and what I do');
    expect(first.instruction).toBeNull();
    expect(first.context).toContain('Subject: Potential project');
    expect(first.channel).toMatch(/^__CHANNEL__:\d+$/);
    // The guide beside the reply box said what to press.
    expect((await guideMessages(page)).map((m) => m.msg)).toContain('Now press right Shift');
    expect((await calls(page, 'onboarding_guide')).some((c) => c.args.visible && Number.isFinite(c.args.anchorX))).toBe(true);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.clock.runFor(800);
    await page.getByRole('dialog', { name: 'Edit mode' }).getByRole('button', { name: 'Next' }).click();
    await page.clock.runFor(700);

    // Edit mode: two quick taps open it, Enter sends the typed instruction.
    await page.clock.runFor(1000);
    expect(await page.locator('.replybox.lit').count()).toBe(0);
    await page.clock.runFor(800);
    expect(await page.locator('.replybox.lit').count()).toBe(1);
    await page.keyboard.press('ShiftRight');
    await page.keyboard.press('ShiftRight');
    // In edit mode Tarnwick wanders along the top of the box, a step every 2.6 s.
    await expect.poll(() => sprite(page).count()).toBe(1);
    const width = (await box.boundingBox()).width;
    const spots = [];
    for (let k = 0; k < 3; k++) {
      await page.clock.runFor(k === 0 ? 100 : 2600);
      spots.push(await sprite(page).evaluate((e) => [parseFloat(e.style.left), parseFloat(e.style.top)]));
    }
    expect(new Set(spots.map(([x]) => x)).size).toBe(3);
    for (const [x, y] of spots) {
      expect(x).toBeGreaterThanOrEqual(0);
      expect(x).toBeLessThanOrEqual(Math.max(200, width - 90));
      expect(y).toBeGreaterThanOrEqual(-26);
      expect(y).toBeLessThanOrEqual(0);
    }
    await page.clock.runFor(1400 + 47 * 80);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Press Enter');
    await page.keyboard.press('Enter');
    await expect.poll(() => replyText(page)).toBe('hey Vorid! boats are my thing, ten years now.');
    expect(await page.locator('.replybox.lit').count()).toBe(0);
    expect((await calls(page, 'practice_rewrite'))[1].args).toMatchObject({
      text: 'Hi Vorid, I design boats.',
      instruction: 'make it more casual and expand on my experience'
    });
    await page.getByRole('button', { name: 'Next' }).click();
    await expect.poll(async () => (await calls(page, 'exit_tutorial_replay')).length).toBe(1);
    // Each awaited answer had the waiting loop under it, ended by the chime;
    // leaving fades the music out and stops it.
    await page.clock.runFor(200);
    const waited = [['/loading1.mp3', true, 1, [0.0001], true], ['/finished1.mp3', false, 1, [], false]];
    await expect.poll(() => sounds(page)).toEqual([['/Quiet%20Morning.mp3', true, 0, [0.15, 0.0001], true], ...waited, ...waited, ...waited]);
    expect((await calls(page, 'tutorial_set_active')).map((c) => c.args)).toEqual([{ active: false }]);
    expect(await page.locator('.cinema').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  const LONG_REPLY = Array.from({ length: 20 }, (_, i) => `Line ${i + 1} of a long reply.`).join('\n');

  it('with another program on the double tap of the key, offers to turn it off or teaches a hold instead', async () => {
    const { page, problems } = await openPage(b, '/onboarding', {
      label: 'onboarding',
      clock: true,
      daemon: { onboarding: { signin: true, consent: true, rep: true, welcome: true }, tarnwickKey: 'right_option', practiceReplies: [[LONG_REPLY]] },
      more: () => (window.__handlers.claude_quick_entry_conflict = () => true)
    });
    await holdClock(page);
    await page.clock.runFor(100);
    await expect.poll(async () => (await calls(page, 'onboarding_state_get')).length).toBe(1);
    await emitHost(page, 'tarnwick:tutorial-replay', { kind: 'reps' });
    await page.clock.runFor(1000 + 22 * 70 + 600);
    await page.keyboard.press('AltRight');
    await page.clock.runFor(2000 + 220 + 1500);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.clock.runFor(1300 + 750 + 1900 + 31 * 90);
    await page.keyboard.press('AltRight');
    await expect.poll(() => replyText(page)).toBe(LONG_REPLY);
    // The box grew to its reply, up to its limit, and shows the reply's end.
    const grown = page.locator('.replybox');
    await page.clock.runFor(400);
    await expect.poll(() => grown.evaluate((e) => e.style.height)).toBe('260px');
    await expect.poll(() => grown.evaluate((e) => Math.abs(e.scrollTop + e.clientHeight - e.scrollHeight) <= 1)).toBe(true);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.clock.runFor(800);
    const intro = page.getByRole('dialog', { name: 'Edit mode' });
    await expect.poll(() => intro.textContent()).toContain('Claude has a conflicting shortcut. Disable it?');
    expect(await intro.textContent()).toContain('same key, a second trick.');
    await intro.getByRole('button', { name: 'Keep it' }).click();
    await page.clock.runFor(700);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Hold AltGr for a moment, then let go');
    // A short press is not a hold, though the page was too busy to see it
    // for a second; a long one opens the pad.
    await stroke(page, 'AltRight', 120, 1000);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('hold it a beat longer, then let go');
    await stroke(page, 'AltRight', 600);
    await expect.poll(() => page.getByRole('group', { name: 'Edit mode' }).count()).toBe(1);
    const s = (await calls(page, 'analytics_send')).map((c) => c.args?.properties?.step).filter(Boolean);
    expect(s).toEqual(expect.arrayContaining(['v2_claude_conflict_shown', 'v2_claude_dtap_kept', 'v2_scn_edit_pill_opened']));
    expect(await calls(page, 'claude_quick_entry_disable')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('skipping the mail fades it out before the end, without edit mode; a failed rewrite says so and ends the same way', async () => {
    for (const failed of [false, true]) {
      const { page, problems } = await openPage(b, '/onboarding', {
        label: 'onboarding',
        clock: true,
        daemon: { onboarding: { signin: true, consent: true, rep: true, welcome: true } }
      });
      await holdClock(page);
      await page.clock.runFor(100);
      await expect.poll(async () => (await calls(page, 'onboarding_state_get')).length).toBe(1);
      if (failed) await page.evaluate(() => (window.__daemon.fail.practice_rewrite = 'model unreachable'));
      await emitHost(page, 'tarnwick:tutorial-replay', { kind: 'reps' });
      await page.clock.runFor(1000 + 22 * 70 + 600);
      await page.keyboard.press('ShiftRight');
      await page.clock.runFor(2000 + 220 + 1500);
      await page.getByRole('button', { name: 'Next' }).click();
      await page.clock.runFor(1300 + 750 + 1900 + 31 * 90 + 5000);
      if (failed) {
        await page.keyboard.press('ShiftRight');
        await expect.poll(() => page.getByRole('status').textContent()).toBe("network's being slow, skipping this one.");
        expect(await page.getByRole('button', { name: 'skip this one' }).count()).toBe(0);
        await page.clock.runFor(2400 + 100);
      } else {
        await page.getByRole('button', { name: 'skip this one' }).click();
      }
      // The mail fades out; the end waits for the fade and 650 ms at least.
      await expect.poll(() => page.locator('.mail.leaving').evaluate((e) => getComputedStyle(e).opacity)).toBe('0');
      await page.clock.runFor(500);
      expect(await calls(page, 'exit_tutorial_replay')).toEqual([]);
      await expect
        .poll(async () => {
          await page.clock.runFor(50);
          return (await calls(page, 'exit_tutorial_replay')).length;
        })
        .toBe(1);
      const sent = (await calls(page, 'analytics_send')).map((c) => c.args?.properties ?? {});
      const names = sent.map((p) => p.step ?? '');
      expect(names).toContain(failed ? 'v2_scn_gmail_failed' : 'v2_gmail_skipped');
      expect(names.filter((n) => n.startsWith('v2_scn_edit') || n === 'v2_edit_intro_shown')).toEqual([]);
      expect(sent.find((p) => p.step === 'v2_scn_gmail_failed')?.reason).toBe(failed ? 'error' : undefined);
      const ends = (await calls(page, 'analytics_send')).filter((c) => /^tutorial_replay_(finished|closed)$/.test(c.args?.event));
      expect(ends.map((c) => [c.args.event, c.args.properties.tutorial, c.args.properties.stage])).toEqual([
        ['tutorial_replay_finished', 'normal_edit', 'gmail']
      ]);
      expect(problems).toEqual([]);
      await page.close();
    }
  });
});

describe.skipIf(!haveChromium)('onboarding guide window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('draws the message with its key cap, offers choices, reports its size and skips after a confirmation', async () => {
    const { page, problems } = await openPage(b, '/onboarding-guide', { label: 'onboarding-guide' });
    await expect.poll(async () => (await calls(page, 'plugin:event|emit_to')).map((c) => c.args.event)).toContain(
      'tarnwick:onboarding-guide-ready'
    );
    await emitHost(page, 'tarnwick:onboarding-guide', { active: true, align: 'right', side: 'right' });
    await emitHost(page, 'tarnwick:onboarding-guide-msg', {
      msg: 'Press right Ctrl {{key}} now.',
      keycap: 'Ctrl',
      clickable: false,
      glow: true,
      anger: 0,
      choices: [
        { id: 'more', label: 'Yes, two more', primary: true },
        { id: 'done', label: "I'm done", primary: false }
      ]
    });
    await expect.poll(() => page.locator('kbd.cap').textContent()).toBe('Ctrl');
    expect(await page.locator('.msg').textContent()).toContain('Press right Ctrl');
    await expect.poll(async () => (await calls(page, 'onboarding_guide_fit')).length).toBeGreaterThan(0);
    const fit = (await calls(page, 'onboarding_guide_fit')).at(-1).args.content;
    expect(fit.width).toBeGreaterThan(72);
    expect(fit.align).toBe('right');
    await page.getByRole('button', { name: "I'm done" }).click();
    await expect.poll(async () =>
      (await calls(page, 'plugin:event|emit_to'))
        .filter((c) => c.args.event === 'tarnwick:onboarding-guide-choice')
        .map((c) => c.args.payload)
    ).toEqual(['done']);
    expect(await calls(page, 'onboarding_guide_pressed')).toEqual([]);

    await page.getByRole('button', { name: 'Skip onboarding' }).click();
    await page.getByRole('button', { name: 'Yes, skip' }).click();
    await expect.poll(() => page.locator('.bubble p').textContent()).toBe(
      'Okay! You can do this again in Settings → Tutorials.'
    );
    await expect.poll(async () => (await calls(page, 'skip_onboarding_cmd')).map((c) => c.args), { timeout: 5000 }).toEqual(
      [{ source: 'guide' }]
    );
    // The end of onboarding puts the guide away.
    await emitHost(page, 'tarnwick:onboarding-complete', { source: 'v2' });
    await expect.poll(() => page.locator('.bubble').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps its bubble at its own width in a window fitted to the quib alone, and reports that width', async () => {
    const { page, problems } = await openPage(b, '/onboarding-guide', { label: 'onboarding-guide' });
    await expect.poll(async () => (await calls(page, 'plugin:event|emit_to')).map((c) => c.args.event)).toContain(
      'tarnwick:onboarding-guide-ready'
    );
    await emitHost(page, 'tarnwick:onboarding-guide', { active: true, align: 'center', side: 'right' });
    // The window fitted around the quib alone, as it is before a message.
    await expect.poll(async () => (await calls(page, 'onboarding_guide_fit')).length).toBeGreaterThan(0);
    const alone = (await calls(page, 'onboarding_guide_fit')).at(-1).args.content;
    await page.setViewportSize({ width: alone.width, height: alone.height });
    await emitHost(page, 'tarnwick:onboarding-guide-msg', {
      msg: 'Drag me to where you want me to live, or pick one of the places on your screen.',
      clickable: false,
      anger: 0
    });
    const bubble = page.locator('.bubble');
    await expect.poll(() => bubble.count()).toBe(1);
    // The bubble is laid out at its own width, not the window's, and the
    // window is asked for that width, so it can grow to it.
    await expect.poll(async () => (await bubble.boundingBox())?.width).toBe(340);
    await expect.poll(async () => (await calls(page, 'onboarding_guide_fit')).at(-1).args.content.width).toBe(372);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe.skipIf(!haveChromium)('position picker overlay', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  // The desktop program's pick: `active` when the overlay page starts.
  const pickHost = (options) => {
    window.__handlers.companion_chat_position_pick_state = () => ({ active: options.active === true, current: 'right', top_inset: 0.0 });
    window.__handlers.companion_chat_position_pick_end = ({ position }) => position;
  };
  const shownReports = async (page) =>
    (await calls(page, 'plugin:event|emit_to')).filter((c) => c.args.event === 'tarnwick:position-picker-shown').map((c) => c.args.target);

  it('shows nothing until a pick starts, then six spots with the current one lit; a press ends the pick there', async () => {
    const { page, problems } = await openPage(b, '/position-overlay', { label: 'position-overlay', more: pickHost });
    await expect.poll(async () => (await calls(page, 'companion_chat_position_pick_state')).length).toBe(1);
    expect(await page.getByRole('button').count()).toBe(0);
    expect(await page.title()).toBe('Tarnwick');
    await emitHost(page, 'tarnwick:position-pick', { active: true, current: 'left', top_inset: 0.0 });
    await expect.poll(() => page.getByRole('button').count()).toBe(6);
    expect(await shownReports(page)).toEqual(['onboarding']);
    expect(await page.getByRole('button', { name: 'Left', exact: true }).getAttribute('aria-pressed')).toBe('true');
    // The bottom-right spot sits in the corner of the 1000 × 720 screen.
    expect(await page.getByRole('button', { name: 'Bottom right' }).boundingBox()).toEqual({ x: 944, y: 664, width: 52, height: 52 });
    await page.getByRole('button', { name: 'Bottom right' }).click();
    await expect.poll(async () => (await calls(page, 'companion_chat_position_pick_end')).map((c) => c.args)).toEqual([{ position: 'bottom-right' }]);
    // A second press while the pick ends is not another choice.
    await page.getByRole('button', { name: 'Top' }).click({ force: true });
    expect((await calls(page, 'companion_chat_position_pick_end')).length).toBe(1);
    await emitHost(page, 'tarnwick:position-pick', { active: false });
    await expect.poll(() => page.getByRole('button').count()).toBe(0);
    // The next pick is reported again.
    await emitHost(page, 'tarnwick:position-pick', { active: true, current: 'bottom-right', top_inset: 0.0 });
    await expect.poll(async () => (await shownReports(page)).length).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a pick already running when the page starts shows at once; a drag only lights the nearest spot', async () => {
    const { page, problems } = await openPage(b, '/position-overlay', { label: 'position-overlay', active: true, more: pickHost });
    await expect.poll(() => page.getByRole('button').count()).toBe(6);
    expect(await page.getByRole('button', { name: 'Right', exact: true }).getAttribute('aria-pressed')).toBe('true');
    expect(await shownReports(page)).toEqual(['onboarding']);
    await emitHost(page, 'tarnwick:position-pick', { active: false });
    await emitHost(page, 'tarnwick:position-drag', { active: true, nearest: 'bottom' });
    await expect.poll(() => page.locator('.spot.current').count()).toBe(1);
    expect(await page.getByRole('button').count()).toBe(0);
    await emitHost(page, 'tarnwick:position-drag', { active: false });
    await expect.poll(() => page.locator('.spot').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe.skipIf(!haveChromium)('video tutorial replay', { timeout: 90000 }, () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const DONE = { signin: true, consent: true, rep: true, welcome: true };
  const sent = async (page, name) =>
    (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === name).map((c) => c.args.payload);
  // The focused field the page polls for: set by the test as the user moves.
  function focus() {
    window.__focused = {};
    window.__handlers.tutorial_focused_snapshot = () => window.__focused;
  }
  async function toTutorial(page) {
    await page.clock.runFor(100);
    await expect.poll(async () => (await calls(page, 'onboarding_state_get')).length).toBe(1);
    await emitHost(page, 'tarnwick:tutorial-replay', { kind: 'linkedin' });
    await page.clock.runFor(400 + 450 + 230 + 21 * 65 + 600);
    await expect.poll(() => page.getByTestId('keycap').count()).toBe(1);
    expect(await page.locator('.question').textContent()).toBe('What can Tarnwick do?');
  }

  it('shows the key once more, then leads through the clips as the user reaches LinkedIn, and Escape leaves', async () => {
    const { page, problems } = await openPage(b, '/onboarding', { label: 'onboarding', clock: true, daemon: { onboarding: DONE }, more: focus });
    await toTutorial(page);
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyT');
    await page.keyboard.up('ShiftLeft');
    await page.clock.runFor(100);
    expect(await page.getByRole('status').textContent()).not.toBe('press the right Shift key instead');
    await page.keyboard.press('ShiftLeft');
    await expect.poll(() => page.getByRole('status').textContent()).toBe('press the right Shift key instead');
    // A tap the page was too busy to see at once (its handlers ran a second
    // later, the keys' stamps 120 ms apart) is a tap.
    await stroke(page, 'ShiftRight', 120, 1000);
    await page.clock.runFor(900 + 3 * (70 + 45 * 33 + 310) + 1900 + 1600 + 200);
    await expect.poll(async () => (await sent(page, 'tarnwick:welcome-start')).length).toBe(1);
    await page.clock.runFor(90 + 700 + 350 + 450 + 200);
    await expect.poll(() => sent(page, 'tarnwick:tutorial-video')).toEqual([{ clip: 1 }]);
    // The furthest part of the tutorial reached is kept: LinkedIn, after the welcome.
    const furthest = () => page.evaluate(() => localStorage.getItem('tarnwick-onboarding-step'));
    expect(await furthest()).toBe('tutorial-linkedin');
    expect((await calls(page, 'welcome_cinematic_slide_corner')).map((c) => c.args)).toEqual([{ durationS: 2.2 }]);
    expect((await calls(page, 'tutorial_set_active')).map((c) => c.args)).toEqual([{ active: true }]);
    expect(await page.getByRole('button', { name: 'Close tutorial' }).count()).toBe(0);

    await page.evaluate(() => (window.__focused = { app: 'chromium', url: 'https://www.linkedin.com/feed/', role: 'Document' }));
    await page.clock.runFor(600);
    await expect.poll(() => sent(page, 'tarnwick:tutorial-video')).toEqual([{ clip: 1 }, { clip: 2 }]);

    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'exit_tutorial_replay')).length).toBe(1);
    expect((await calls(page, 'tutorial_set_active')).map((c) => c.args)).toEqual([{ active: true }, { active: false }]);
    expect(await sent(page, 'tarnwick:welcome-clear')).toHaveLength(1);
    const closed = (await calls(page, 'analytics_send')).filter((c) => c.args?.event === 'tutorial_replay_closed');
    expect(closed.map((c) => c.args.properties)).toEqual([expect.objectContaining({ phase: 'tutorial' })]);
    // Closed: the focused field no longer moves anything on.
    await page.evaluate(() => (window.__focused = { app: 'chromium', url: 'https://www.linkedin.com/feed/', role: 'TextArea', is_editor: true }));
    await page.clock.runFor(3000);
    expect(await sent(page, 'tarnwick:tutorial-video')).toEqual([{ clip: 1 }, { clip: 2 }]);
    expect(await furthest()).toBe('tutorial-linkedin');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Escape during the demonstration ends the replay at once, before any clip', async () => {
    const { page, problems } = await openPage(b, '/onboarding', { label: 'onboarding', clock: true, daemon: { onboarding: DONE }, more: focus });
    await toTutorial(page);
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'exit_tutorial_replay')).length).toBe(1);
    await page.clock.runFor(20000);
    expect(await sent(page, 'tarnwick:tutorial-video')).toEqual([]);
    expect(await sent(page, 'tarnwick:welcome-start')).toEqual([]);
    // It never reached the tutorial's first part.
    expect(await page.evaluate(() => localStorage.getItem('tarnwick-onboarding-step'))).toBe(null);
    const closed = (await calls(page, 'analytics_send')).filter((c) => c.args?.event === 'tutorial_replay_closed');
    expect(closed.map((c) => c.args.properties)).toEqual([expect.objectContaining({ phase: 'cinematic-od' })]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
