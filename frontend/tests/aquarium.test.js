import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`aquarium page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The aquarium's chat window answers its open requests; nothing else is needed.
function windowHost() {
  window.__handlers.aquarium_window_ready = () => null;
  window.__handlers.aquarium_window_close = () => null;
}

describe.skipIf(!haveChromium)('aquarium chat window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('opens Flappy Quib for a bored user, plays a run with the Alt key and ends it at the ground', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    const field = page.getByLabel('Message Tarnwick');
    await field.fill("I'm so bored");
    await field.press('Enter');
    // The phrase opens the game instead of asking the assistant.
    const phase = page.getByTestId('phase');
    await expect.poll(() => phase.getAttribute('data-phase')).toBe('ready');
    expect(await calls(page, 'chat_send')).toEqual([]);
    // The exchange is kept in the conversation.
    await expect
      .poll(async () => (await calls(page, 'chat_history_save')).some((c) => c.args.body.includes('flappy quib unlocked.')))
      .toBe(true);

    // Alt starts a run; held down it is one stroke, not many.
    await page.keyboard.down('Alt');
    await expect.poll(() => phase.count()).toBe(0);
    await page.keyboard.up('Alt');
    // Without strokes the quib sinks to the ground and the run ends.
    await expect.poll(() => phase.getAttribute('data-phase'), { timeout: 10000 }).toBe('over');
    await expect.poll(() => page.getByText('Game Over').count()).toBe(1);
    expect(await page.getByTestId('score').textContent()).toBe('0');
    // Space starts the next run from the start screen.
    await page.keyboard.press('Space');
    await expect.poll(() => phase.count()).toBe(0);
    await expect.poll(() => phase.getAttribute('data-phase'), { timeout: 10000 }).toBe('over');

    // Back to the chat.
    await page.getByRole('button', { name: 'Back to chat' }).click();
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});
