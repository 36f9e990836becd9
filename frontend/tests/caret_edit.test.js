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
});
