import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`edit pad page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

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
    const { page, problems } = await openPage(b, '/caret-edit', { label: 'caret-edit', clock: true });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const spoken = page.getByTestId('spoken');
    const input = page.locator('input');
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
    expect(await page.getByRole('button', { name: 'Apply' }).isDisabled()).toBe(true);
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
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Rewriting…');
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

  it('takes the rewrite key tap as its Enter: closes when empty, sends what was typed', async () => {
    const { page, problems } = await openPage(b, '/caret-edit', { label: 'caret-edit' });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:edit-init', { generation: 3, scope: 'This draft', glass: false })
    );
    const send = () => page.evaluate(() => window.__TARNWICK__.emit('tarnwick:edit-send', {}));

    await send();
    await expect.poll(async () => (await calls(page, 'edit_mode_close')).map((c) => c.args)).toEqual([
      { reason: 'empty_enter' }
    ]);
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);

    await page.locator('input').fill('make it shorter');
    await send();
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'make it shorter', source: 'key_tap' }
    ]);

    // Escape closes with the reason the program knows.
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:edit-init', { generation: 4, scope: 'This draft', glass: false })
    );
    await page.locator('input').press('Escape');
    await expect.poll(async () => (await calls(page, 'edit_mode_close')).map((c) => c.args.reason)).toEqual([
      'empty_enter',
      'esc'
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('hears a send that comes behind the keys only when the key after them arrives', async () => {
    const { page, problems } = await openPage(b, '/caret-edit', { label: 'caret-edit' });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    await emit('tarnwick:edit-init', { generation: 2, scope: 'This draft', glass: false });
    const input = page.locator('input');
    await input.click();
    // The host's key (F24) as the browser's own input, in line with typed keys.
    const cdp = await page.context().newCDPSession(page);
    const hostKey = async () => {
      for (const type of ['rawKeyDown', 'keyUp'])
        await cdp.send('Input.dispatchKeyEvent', { type, windowsVirtualKeyCode: 135, code: 'F24', key: 'F24' });
    };
    // A key of that code with no send waiting is an ordinary key.
    await hostKey();
    await page.keyboard.type('make it');
    // The send waits for the host's key; the letters still ahead of it count.
    await page.evaluate(() => window.__TARNWICK__.emitBehindKeys('tarnwick:edit-send', {}));
    await page.keyboard.type(' shorter');
    await expect.poll(() => input.inputValue()).toBe('make it shorter');
    expect(await calls(page, 'edit_mode_submit')).toEqual([]);
    await hostKey();
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).map((c) => c.args)).toEqual([
      { instruction: 'make it shorter', source: 'key_tap' }
    ]);
    expect(await calls(page, 'edit_mode_close')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('keeps what was typed before its first init, and starts a later pad empty', async () => {
    const { page, problems } = await openPage(b, '/caret-edit', { label: 'caret-edit' });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const input = page.locator('input');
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
    const { page, problems } = await openPage(b, '/caret-edit', { label: 'caret-edit' });
    await expect.poll(async () => (await calls(page, 'edit_mode_ready')).length).toBe(1);
    expect((await calls(page, 'edit_mode_set_glass_appearance')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    await emit('tarnwick:edit-init', { generation: 5, scope: 'Selected text', glass: false });
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Selected text');
    const input = page.locator('input');

    await input.fill('make it formal');
    await input.press('Enter');
    await expect.poll(async () => (await calls(page, 'edit_mode_submit')).length).toBe(1);
    await emit('tarnwick:edit-state', { generation: 5, state: 'thinking' });
    await expect.poll(() => input.isDisabled()).toBe(true);
    // The run's steps show in place of the scope while it runs.
    await emit('tarnwick:edit-progress', { generation: 5, stage: 'Rewriting…', scope: null });
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Rewriting…');
    await emit('tarnwick:edit-progress', { generation: 4, stage: 'Reading the draft…', scope: null });
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Rewriting…');
    // Another session's state changes nothing here.
    await emit('tarnwick:edit-state', { generation: 4, state: 'idle', error: null, instruction: 'x' });
    await expect.poll(() => input.isDisabled()).toBe(true);
    await emit('tarnwick:edit-state', { generation: 5, state: 'idle', error: null, instruction: 'make it formal' });
    await expect.poll(() => input.isDisabled()).toBe(false);
    await expect.poll(() => input.inputValue()).toBe('');
    await expect.poll(() => page.locator('.scope').textContent()).toBe('Selected text');
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('INPUT');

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
});
