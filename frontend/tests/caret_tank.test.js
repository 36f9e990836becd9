import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, holdClock, calls, drawn, quibOrange } from './browser.js';

if (!haveChromium) console.warn(`edit tank page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

function tankHost() {
  window.__handlers.edit_tank_ready = () => null;
}

describe.skipIf(!haveChromium)('edit tank', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('says it listens, wanders inside the window while shown and leaves to the right', async () => {
    const { page, problems } = await openPage(b, '/caret-tank', { label: 'caret-edit-tank', clock: true, more: tankHost });
    await page.setViewportSize({ width: 96, height: 44 });
    await expect.poll(async () => (await calls(page, 'edit_tank_ready')).length).toBe(1);
    const tank = page.locator('.tank');
    expect(await tank.evaluate((e) => getComputedStyle(e).visibility)).toBe('hidden');

    // The clock stands still between the test's steps, so the first wander
    // (60 ms after the init) waits until the test has seen where it starts.
    await holdClock(page);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:tank-init', { generation: 1 }));
    await expect.poll(() => tank.evaluate((e) => getComputedStyle(e).visibility)).toBe('visible');
    // It starts left of the window, at 35 % of its height.
    const start = await page.evaluate(() => document.querySelector('.quib').style.transform);
    expect(start).toContain('translate(-60px, 15.4px)');
    // Each wander stays inside the window, clear of its edges.
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(6000);
      const style = await page.evaluate(() => document.querySelector('.quib').style.transform);
      const [, x, y] = style.match(/translate\(([-\d.]+)px, ([-\d.]+)px\)/).map(Number);
      expect(x).toBeGreaterThanOrEqual(26);
      expect(x).toBeLessThanOrEqual(96 - 20 - 26);
      expect(y).toBeGreaterThanOrEqual(14);
      expect(y).toBeLessThanOrEqual(44 - 16 - 14);
    }

    // What it draws is the quib picture, 20 x 16, where it wandered to (the
    // mascot fills the middle of its picture), and nothing else.
    await expect.poll(() => page.locator('.quib').evaluate((img) => img.complete && img.naturalWidth)).toBe(1155);
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    const [, qx, qy] = (await page.evaluate(() => document.querySelector('.quib').style.transform)).match(/translate\(([-\d.]+)px, ([-\d.]+)px\)/).map(Number);
    const seen = await drawn(page);
    const body = seen.box(quibOrange);
    expect(body).not.toBeNull();
    expect(Math.abs(body.x - (qx + 2.7))).toBeLessThan(1.5);
    expect(Math.abs(body.x + body.w - (qx + 17.3))).toBeLessThan(1.5);
    expect(Math.abs(body.y - (qy + 1.8))).toBeLessThan(1.5);
    expect(Math.abs(body.y + body.h - (qy + 15.4))).toBeLessThan(1.5);
    const all = seen.box(([, , , a]) => a > 0);
    expect(all.x).toBeGreaterThanOrEqual(body.x - 1.5);
    expect(all.x + all.w).toBeLessThanOrEqual(body.x + body.w + 1.5);

    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:tank-fadeout', {}));
    const gone = await page.evaluate(() => document.querySelector('.quib').style.transform);
    expect(gone).toContain('translate(186px');
    await page.clock.runFor(500);
    await expect.poll(() => tank.evaluate((e) => getComputedStyle(e).visibility)).toBe('hidden');
    // Stopped: no further wander moves it.
    await page.clock.runFor(20000);
    expect(await page.evaluate(() => document.querySelector('.quib').style.transform)).toBe(gone);
    // The pointer goes through it.
    expect(await tank.evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    expect(problems).toEqual([]);
    await page.close();
  });
});
