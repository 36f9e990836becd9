import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`caret page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

describe.skipIf(!haveChromium)('caret overlay', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('reports ready, shows for its session, cancels on a click and fades out', async () => {
    const { page, problems } = await openPage(b, '/caret', { label: 'caret-0' });
    await expect.poll(async () => (await calls(page, 'caret_overlay_ready')).length).toBe(1);
    const pill = page.locator('button.pill');
    expect(await pill.getAttribute('aria-hidden')).toBe('true');
    // A click before any session cancels nothing.
    await pill.click({ force: true });
    expect(await calls(page, 'caret_overlay_cancel')).toEqual([]);

    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-init', { session_id: 4, status: 'Vadivazudir' }));
    await expect.poll(() => pill.getAttribute('aria-label')).toBe('Vadivazudir. Click to cancel');
    // A status of another session is not shown.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-status', { session_id: 3, text: 'Old' }));
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-status', { session_id: 4, text: 'Searching memory' }));
    await expect.poll(() => pill.getAttribute('title')).toBe('Searching memory. Click to cancel');

    await pill.click();
    await expect.poll(async () => (await calls(page, 'caret_overlay_cancel')).map((c) => c.args)).toEqual([
      { sessionId: 4 }
    ]);
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:caret-fadeout', { session_id: 4, delivered: false })
    );
    await expect.poll(() => pill.getAttribute('aria-hidden')).toBe('true');
    expect(problems).toEqual([]);
    await page.close();
  });
});
