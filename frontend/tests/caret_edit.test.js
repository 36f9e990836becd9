import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, holdClock } from './browser.js';

if (!haveChromium) console.warn(`edit pad page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The program takes every instruction the pad sends.
const takes = () => {
  window.__handlers.edit_mode_submit = () => true;
  window.__handlers.edit_mode_close = () => null;
  window.__handlers.edit_mode_ready = () => null;
  window.__handlers.edit_mode_set_content_height = () => null;
  window.__handlers.edit_mode_set_glass_appearance = () => null;
};
const openPad = (b, extra = {}) => openPage(b, '/caret-edit', { label: 'caret-edit', more: takes, ...extra });
const instructionBox = (page) => page.getByRole('textbox', { name: 'Rewrite instruction' });

describe.skipIf(!haveChromium)('edit pad', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('shows a spoken instruction as it is heard and waits for the edit the program starts with it', async () => {
    const { page, problems } = await openPad(b, { clock: true });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    await holdClock(page);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const spoken = page.getByTestId('spoken');
    const input = instructionBox(page);
    // Before the pad is shown, and a dictation into a field, are not its own.
    await emit('tarnwick:transcription-start', { session_id: 'S0', destination: 'edit', hands_free: false });
    await emit('tarnwick:edit-init', { generation: 3, scope: 'This draft', glass: false });
    await emit('tarnwick:transcription-delta', { session_id: 'S0', delta: 'not this' });
    await emit('tarnwick:transcription-start', { session_id: 'F1', destination: 'field', hands_free: false });
    expect(await spoken.count()).toBe(0);

    await emit('tarnwick:transcription-start', { session_id: 'S1', destination: 'edit', hands_free: false });
    await expect.poll(() => spoken.textContent()).toBe('Listening…');
    expect(await spoken.locator('.dot').count()).toBe(1);
    await emit('tarnwick:transcription-delta', { session_id: 'S1', delta: 'make it ' });
    await emit('tarnwick:transcription-delta', { session_id: 'F1', delta: 'from the field' });
    await emit('tarnwick:transcription-delta', { session_id: 'S1', delta: 'shorter' });
    await expect.poll(() => spoken.textContent()).toBe('make it shorter');
    // A tap of the rewrite key while it listens sends nothing.
    await emit('tarnwick:edit-send', {});
    await emit('tarnwick:transcription-stop', { session_id: 'S1' });
    // Let go: the program starts the edit; the pad waits, busy, with what was heard.
    await expect.poll(() => spoken.locator('.dot').count()).toBe(0);
    expect(await spoken.textContent()).toBe('make it shorter');
    expect(await page.locator('.stage').textContent()).toBe('Reading the draft… Press Escape to cancel.');
    // No edit starts: 8 s later the pad takes instructions again.
    await page.clock.runFor(7900);
    expect(await spoken.count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => spoken.count()).toBe(0);
    expect([await input.inputValue(), await input.isDisabled()]).toEqual(['', false]);

    // The edit starts and ends: the pad is ready for the next instruction, and no late wait undoes it.
    await emit('tarnwick:transcription-start', { session_id: 'S2', destination: 'edit', hands_free: false });
    await emit('tarnwick:transcription-delta', { session_id: 'S2', delta: 'more formal' });
    await emit('tarnwick:transcription-stop', { session_id: 'S2' });
    await emit('tarnwick:edit-state', { generation: 3, state: 'thinking' });
    await emit('tarnwick:edit-progress', { generation: 3, stage: 'Rewriting…' });
    await expect.poll(() => page.locator('.stage').textContent()).toBe('Rewriting… Press Escape to cancel.');
    await emit('tarnwick:edit-state', { generation: 3, state: 'idle', error: null });
    await expect.poll(() => spoken.count()).toBe(0);
    await page.clock.runFor(9000);
    expect([await input.inputValue(), await input.isDisabled()]).toEqual(['', false]);
    // A key let go with nothing heard leaves the pad as it was.
    await emit('tarnwick:transcription-start', { session_id: 'S3', destination: 'edit', hands_free: false });
    await emit('tarnwick:transcription-stop', { session_id: 'S3' });
    await expect.poll(() => spoken.count()).toBe(0);
    expect(await input.isDisabled()).toBe(false);
    // The program starts every spoken edit itself; the pad sent none.
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('takes the rewrite key tap as its Enter: sends what was typed, and on an empty pad closes it as a tap', async () => {
    const { page, problems } = await openPad(b);
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:edit-init', { generation: 3, scope: 'This draft', glass: false })
    );
    const send = () => page.evaluate(() => window.__TARNWICK__.emit('tarnwick:edit-send', {}));

    await send();
    await expect.poll(async () => (await calls(page, 'edit_mode_close')).map((c) => c.args)).toEqual([
      { reason: 'option_tap' }
    ]);
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);

    await instructionBox(page).fill('make it shorter');
    await send();
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'make it shorter', source: 'key_tap' }
    ]);

    // Escape closes with the reason the program knows.
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:edit-init', { generation: 4, scope: 'This draft', glass: false })
    );
    await instructionBox(page).press('Escape');
    await expect.poll(async () => (await calls(page, 'edit_mode_close')).map((c) => c.args.reason)).toEqual([
      'option_tap',
      'esc'
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('hears a send that comes behind the keys only when the key after them arrives', async () => {
    const { page, problems } = await openPad(b);
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    await emit('tarnwick:edit-init', { generation: 2, scope: 'This draft', glass: false });
    const input = instructionBox(page);
    await input.click();
    // The host's key (F24 with Shift, Control and Alt) as the browser's own
    // input, in line with typed keys; the user's own F24 has no modifiers.
    const cdp = await page.context().newCDPSession(page);
    const f24 = async (modifiers) => {
      for (const type of ['rawKeyDown', 'keyUp'])
        await cdp.send('Input.dispatchKeyEvent', { type, modifiers, windowsVirtualKeyCode: 135, code: 'F24', key: 'F24' });
    };
    const hostKey = () => f24(1 | 2 | 8);
    // A key of that code with no send waiting is an ordinary key.
    await hostKey();
    await page.keyboard.type('make it');
    // The send waits for the host's key; the letters still ahead of it count.
    await page.evaluate(() => window.__TARNWICK__.emitBehindKeys('tarnwick:edit-send', {}));
    await page.keyboard.type(' shorter');
    await expect.poll(() => input.inputValue()).toBe('make it shorter');
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);
    // The user's own F24 (and one with only some of the modifiers) does not
    // release the waiting send.
    await f24(0);
    await f24(2 | 8);
    await page.keyboard.type('!');
    await expect.poll(() => input.inputValue()).toBe('make it shorter!');
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);
    await hostKey();
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'make it shorter!', source: 'key_tap' }
    ]);
    expect(await calls(page, 'edit_mode_close')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('keeps what was typed before its first init, and starts a later pad empty', async () => {
    const { page, problems } = await openPad(b);
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const input = instructionBox(page);
    await input.fill('make it formal');
    await emit('tarnwick:edit-init', { generation: 7, scope: 'This draft', glass: false });
    await emit('tarnwick:edit-send', {});
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'make it formal', source: 'key_tap' }
    ]);
    await emit('tarnwick:edit-state', { generation: 7, state: 'thinking' });
    await emit('tarnwick:edit-state', { generation: 7, state: 'idle', error: 'The text field lost the focus.' });
    await expect.poll(() => input.inputValue()).toBe('make it formal');
    // The next pad (a new session) does not inherit the words.
    await emit('tarnwick:edit-init', { generation: 8, scope: 'This draft', glass: false });
    await expect.poll(() => input.inputValue()).toBe('');
    expect((await calls(page, 'edit_mode_close')).length).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('stays open for the next instruction and keeps a failed one to try again', async () => {
    const { page, problems } = await openPad(b);
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    expect((await calls(page, 'edit_mode_set_glass_appearance')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    await emit('tarnwick:edit-init', { generation: 5, scope: 'Selected text', glass: false });
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Selected text');
    const input = instructionBox(page);

    await input.fill('make it formal');
    await input.press('Enter');
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).length).toBe(1);
    await emit('tarnwick:edit-state', { generation: 5, state: 'thinking' });
    await expect.poll(() => input.isDisabled()).toBe(true);
    // The run's steps show under the input while it runs.
    const stage = page.locator('.stage');
    await expect.poll(() => stage.textContent()).toBe('Reading the draft… Press Escape to cancel.');
    expect(await input.getAttribute('placeholder')).toBe('Working on it…');
    await emit('tarnwick:edit-progress', { generation: 5, stage: 'Rewriting…', scope: null });
    await expect.poll(() => stage.textContent()).toBe('Rewriting… Press Escape to cancel.');
    await emit('tarnwick:edit-progress', { generation: 4, stage: 'Reading the draft…', scope: null });
    await expect.poll(() => stage.textContent()).toBe('Rewriting… Press Escape to cancel.');
    expect(await page.locator('.scope').textContent()).toBe('Selected text');
    // Another session's state changes nothing here.
    await emit('tarnwick:edit-state', { generation: 4, state: 'idle', error: null, instruction: 'x' });
    await expect.poll(() => input.isDisabled()).toBe(true);
    await emit('tarnwick:edit-state', { generation: 5, state: 'idle', error: null, instruction: 'make it formal' });
    await expect.poll(() => input.isDisabled()).toBe(false);
    await expect.poll(() => input.inputValue()).toBe('');
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Selected text');
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');

    // A failure: its sentence shows, the words stay, the window grows for it.
    await input.fill('translate to French');
    await input.press('Enter');
    await emit('tarnwick:edit-state', { generation: 5, state: 'thinking' });
    await emit('tarnwick:edit-state', {
      generation: 5,
      state: 'idle',
      error: 'The text field lost the focus.',
      instruction: 'translate to French'
    });
    await expect.poll(() => page.locator('[role=alert]').textContent()).toBe('The text field lost the focus.');
    await expect.poll(() => input.inputValue()).toBe('translate to French');
    await expect
      .poll(async () => Math.max(0, ...(await calls(page, 'edit_mode_set_content_height')).map((c) => c.args.height)))
      .toBeGreaterThan(44);
    expect((await calls(page, 'edit_mode_submit')).map((c) => c.args.instruction)).toEqual([
      'make it formal',
      'translate to French'
    ]);
    expect((await calls(page, 'edit_mode_close')).length).toBe(0);

    // Keys that come before the input has the focus are not lost.
    await emit('tarnwick:edit-init', { generation: 6, scope: 'This draft', glass: false });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.type('shorter');
    await expect.poll(() => input.inputValue()).toBe('shorter');
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Enter');
    await expect
      .poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args.instruction).at(-1))
      .toBe('shorter');
    expect(problems).toEqual([]);
    await page.close();
  });
  it('closes by itself after 30 s without an instruction, and when the user goes elsewhere from an empty pad', async () => {
    const { page, problems } = await openPad(b, { clock: true });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const reasons = async () => (await calls(page, 'edit_mode_close')).map((c) => c.args.reason);
    const input = instructionBox(page);
    const blur = () => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    // The page's time moves only as the test moves it.
    await holdClock(page);

    await emit('tarnwick:edit-init', { generation: 1, scope: 'This draft', glass: false });
    await page.clock.runFor(29900);
    expect(await reasons()).toEqual([]);
    // One letter keeps it open however long it waits; emptied, it counts again.
    await input.pressSequentially('s');
    await page.clock.runFor(40000);
    expect(await reasons()).toEqual([]);
    await blur();
    expect(await reasons()).toEqual([]);
    await input.press('Backspace');
    await page.clock.runFor(29000);
    // A key restarts the count.
    await input.press('Shift');
    await page.clock.runFor(29000);
    expect(await reasons()).toEqual([]);
    await page.clock.runFor(1100);
    await expect.poll(reasons).toEqual(['timeout']);

    // While an instruction runs, or one is being said, it waits for it.
    await emit('tarnwick:edit-fadeout', {});
    await emit('tarnwick:edit-init', { generation: 2, scope: 'This draft', glass: false });
    await emit('tarnwick:edit-state', { generation: 2, state: 'thinking' });
    await page.clock.runFor(31000);
    await blur();
    await emit('tarnwick:transcription-start', { session_id: 'S1', destination: 'edit', hands_free: false });
    await emit('tarnwick:edit-state', { generation: 2, state: 'idle', error: null });
    await page.clock.runFor(31000);
    await blur();
    expect(await reasons()).toEqual(['timeout']);
    // Nothing heard: the count starts again once the key is let go.
    await emit('tarnwick:transcription-stop', { session_id: 'S1' });
    await page.clock.runFor(29000);
    expect(await reasons()).toEqual(['timeout']);
    await blur();
    await expect.poll(reasons).toEqual(['timeout', 'blur']);
    // Gone, it sends nothing more.
    await emit('tarnwick:edit-fadeout', {});
    await page.clock.runFor(31000);
    await blur();
    expect(await reasons()).toEqual(['timeout', 'blur']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('says what it remembers here, and reports its height for the text, the note and an error line', async () => {
    const { page, problems } = await openPad(b, {
      more: [
        takes,
        () => {
          window.__handlers.edit_mode_submit = ({ instruction }) => {
            if (instruction === 'fail') throw new Error('no session');
            return true;
          };
        }
      ]
    });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const input = instructionBox(page);
    const note = () => page.locator('.note').allTextContents();
    // What the page reports, and what it draws: the same.
    const lastHeight = async () => {
      const told = (await calls(page, 'edit_mode_set_content_height')).at(-1)?.args.height;
      const drawn = await page.locator('form.pad').evaluate((e) => Math.round(e.getBoundingClientRect().height));
      return told === drawn ? told : { told, drawn };
    };
    const cases = [
      [{ corrections: 1, priorRounds: 0 }, ['1 instruction remembered here'], 82],
      [{ corrections: 3, priorRounds: 2 }, ['3 instructions remembered here, continuing this draft'], 82],
      [{ corrections: 0, priorRounds: 1 }, ['continuing this draft'], 82],
      [{ corrections: 0, priorRounds: 0 }, [], 60]
    ];
    let generation = 10;
    for (const [counts, want, height] of cases) {
      generation += 1;
      await emit('tarnwick:edit-init', { generation, scope: 'This draft', glass: false, ...counts });
      await expect.poll(note).toEqual(want);
      await expect.poll(lastHeight).toBe(height);
    }
    expect(await input.getAttribute('placeholder')).toBe('Tell the quib what to change…');
    expect(await page.getByRole('button', { name: 'Send' }).count()).toBe(1);

    // Two lines of instruction: 20 px more.
    await emit('tarnwick:edit-init', { generation: 20, scope: 'This draft', glass: false, corrections: 1, priorRounds: 0 });
    await input.pressSequentially('one');
    await input.press('Shift+Enter');
    await input.pressSequentially('two');
    expect(await input.inputValue()).toBe('one\ntwo');
    await expect.poll(lastHeight).toBe(102);
    // An instruction that could not start: the words stay, the note gives
    // way to the error line.
    await input.fill('fail');
    await input.press('Enter');
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('The edit could not start. Your instruction is saved; try again.');
    expect(await input.inputValue()).toBe('fail');
    await expect.poll(() => input.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await note()).toEqual([]);
    await expect.poll(lastHeight).toBe(86);
    // Running: the step line in place of the note.
    await input.fill('make it formal');
    await input.press('Enter');
    await emit('tarnwick:edit-state', { generation: 20, state: 'thinking' });
    await expect.poll(lastHeight).toBe(82);
    expect(await page.getByRole('alert').count()).toBe(0);
    // A failure the program reports puts the words back.
    await emit('tarnwick:edit-state', { generation: 20, state: 'idle', error: 'The text field lost the focus.', instruction: 'make it formal' });
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('The text field lost the focus.');
    expect(await input.inputValue()).toBe('make it formal');
    await expect.poll(lastHeight).toBe(86);
    expect((await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'fail', source: 'typed' },
      { instruction: 'make it formal', source: 'typed' }
    ]);
    expect(await calls(page, 'edit_mode_close')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('tells the program whether the desktop is dark, at start and at each change', async () => {
    const { page, problems } = await openPad(b);
    const told = async () => (await calls(page, 'edit_mode_set_glass_appearance')).map((c) => c.args.dark);
    await expect.poll(told).toEqual([false]);
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(told).toEqual([false, true]);
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(told).toEqual([false, true, false]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
