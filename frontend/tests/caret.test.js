import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, drawn, quibOrange } from './browser.js';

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
    const overlay = page.locator('button.overlay');
    expect(await overlay.getAttribute('aria-hidden')).toBe('true');
    // A click before any session cancels nothing.
    await overlay.click({ force: true });
    expect(await calls(page, 'caret_overlay_cancel')).toEqual([]);

    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-init', { session_id: 4, status: 'Vadivazudir' }));
    await expect.poll(() => overlay.getAttribute('aria-label')).toBe('Vadivazudir. Click to cancel');
    // A status of another session is not shown.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-status', { session_id: 3, text: 'Old' }));
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-status', { session_id: 4, text: 'Searching memory' }));
    await expect.poll(() => overlay.getAttribute('title')).toBe('Searching memory. Click to cancel');

    await overlay.click();
    await expect.poll(async () => (await calls(page, 'caret_overlay_cancel')).map((c) => c.args)).toEqual([
      { sessionId: 4 }
    ]);
    await page.evaluate(() =>
      window.__TARNWICK__.emit('tarnwick:caret-fadeout', { session_id: 4, delivered: false })
    );
    await expect.poll(() => overlay.getAttribute('aria-hidden')).toBe('true');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('draws the quib picture in its stage, slides it in, idles, and lets it dart away on the fade-out', async () => {
    const { page, problems } = await openPage(b, '/caret', { label: 'caret-0' });
    await page.setViewportSize({ width: 64, height: 44 });
    await expect.poll(async () => (await calls(page, 'caret_overlay_ready')).length).toBe(1);
    // Nothing is drawn before a rewrite starts.
    expect((await drawn(page)).box(([, , , a]) => a > 0)).toBeNull();

    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-init', { session_id: 7, status: 'Rewriting' }));
    const quib = page.locator('.stage img');
    await expect.poll(() => quib.evaluate((img) => img.complete && img.naturalWidth)).toBe(216);
    const motions = () =>
      quib.evaluate((img) =>
        img.getAnimations().map((a) => ({
          name: a.animationName.replace(/^svelte-\w+-/, ''),
          ms: a.effect.getTiming().duration,
          delay: a.effect.getTiming().delay,
          loops: a.effect.getTiming().iterations,
          to: a.effect.getKeyframes().at(-1).transform
        }))
      );
    expect(await motions()).toEqual([
      { name: 'slide-in', ms: 520, delay: 0, loops: 1, to: 'translate(0px)' },
      { name: 'idle', ms: 5600, delay: 520, loops: Infinity, to: 'translateY(0px) rotate(360deg)' }
    ]);
    // It comes in from 40 px to the left while the band fades in over 0.26 s.
    expect(await quib.evaluate((img) => img.getAnimations()[0].effect.getKeyframes()[0].transform)).toBe('translate(-40px)');
    expect(await page.locator('button.overlay').evaluate((e) => [getComputedStyle(e).transitionProperty, getComputedStyle(e).transitionDuration])).toEqual(['opacity', '0.26s']);

    // At rest: the 20 x 16 picture centred in the 34 x 34 stage 6 px from the
    // left (the mascot fills the middle of its picture), on the stage's own
    // disc: nothing else of the window is drawn, so no text of the field
    // beside it is hidden.
    await page.evaluate(() => document.getAnimations().forEach((a) => (a.currentTime = 520)));
    await page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));
    const still = await drawn(page);
    const body = still.box(quibOrange);
    expect(body).not.toBeNull();
    expect(Math.abs(body.x - 15.7)).toBeLessThan(1.5);
    expect(Math.abs(body.x + body.w - 30.3)).toBeLessThan(1.5);
    expect(Math.abs(body.y - 15.8)).toBeLessThan(1.5);
    expect(Math.abs(body.y + body.h - 29.4)).toBeLessThan(1.5);
    const drawnBox = still.box(([, , , a]) => a > 0);
    expect(Math.abs(drawnBox.x - 6)).toBeLessThanOrEqual(1);
    expect(Math.abs(drawnBox.y - 5)).toBeLessThanOrEqual(1);
    expect(drawnBox.w).toBeLessThanOrEqual(35);
    expect(drawnBox.h).toBeLessThanOrEqual(35);
    // Round: the disc's corners are clear, its middle is not.
    expect(still.at(7, 6)[3]).toBe(0);
    expect(still.at(23, 8)[3]).toBeGreaterThan(150);
    await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));

    // The fade-out: the disc stays, the quib darts 300 px right in 0.38 s.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:caret-fadeout', { session_id: 7, delivered: true }));
    await expect.poll(motions).toEqual([{ name: 'dart', ms: 380, delay: 0, loops: 1, to: 'translate(300px)' }]);
    expect(await page.locator('button.overlay').evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    const away = await drawn(page);
    expect(away.box(quibOrange)).toBeNull();
    // The disc stays as it was while the quib darts off it.
    expect(away.at(23, 8)[3]).toBe(still.at(23, 8)[3]);
    // Then the window is clear again.
    await expect.poll(() => page.locator('button.overlay').getAttribute('aria-hidden')).toBe('true');
    await expect.poll(async () => (await drawn(page)).box(([, , , a]) => a > 0)).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });
});
