import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, drawn, quibOrange } from './browser.js';

if (!haveChromium) console.warn(`quib page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The quib's commands answer null; the native menu answers when the test
// picks an entry (window.__menuAnswer).
function quibHost() {
  const h = window.__handlers;
  for (const cmd of [
    'field_quib_ready',
    'field_quib_clicked',
    'field_quib_held',
    'field_quib_pen_clicked',
    'field_quib_hover',
    'field_quib_set_menu_open',
    'field_quib_snooze',
    'field_quib_dismiss',
    'set_field_quib_enabled',
    'quib_menu_icon'
  ])
    h[cmd] = () => null;
  h['plugin:menu|popup'] = () => new Promise((resolve) => (window.__menuAnswer = resolve));
}

describe.skipIf(!haveChromium)('field quib', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('is hovered when it fades in under the pointer, and only while shown', async () => {
    const { page, problems } = await openPage(b, '/caret-quib', { label: 'caret-quib', more: quibHost });
    await expect.poll(async () => (await calls(page, 'field_quib_ready')).length).toBe(1);
    const hovers = async () => (await calls(page, 'field_quib_hover')).map((c) => c.args.hovering);
    await page.mouse.move(200, 200);
    await page.mouse.move(18, 40);
    // Hidden: the pointer over the window is no hover yet.
    expect(await hovers()).toEqual([]);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:field-quib-show', null));
    await expect.poll(hovers).toEqual([true]);
    // Out of the window: the hover ends a moment later.
    await page.mouse.move(-5, -5);
    await page.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerleave')));
    await expect.poll(hovers).toEqual([true, false]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('draws the quib picture on its perch, sways it, enlarges it while hovered and draws nothing once hidden', async () => {
    const { page, problems } = await openPage(b, '/caret-quib', { label: 'caret-quib', more: quibHost });
    await page.setViewportSize({ width: 36, height: 60 });
    await expect.poll(async () => (await calls(page, 'field_quib_ready')).length).toBe(1);
    expect((await drawn(page)).box(([, , , a]) => a > 0)).toBeNull();
    // Nothing in it can be selected as text.
    expect(await page.evaluate(() => getComputedStyle(document.body).userSelect)).toBe('none');
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:field-quib-show', null));
    const picture = page.locator('.mascot img');
    await expect.poll(() => picture.evaluate((img) => img.complete && img.naturalWidth)).toBe(216);
    // It fades and slides onto its perch over 0.36 s, then sways in a 6.4 s loop.
    const timing = (sel) =>
      page.locator(sel).evaluate((e) => {
        const cs = getComputedStyle(e);
        return [cs.transitionProperty, cs.transitionDuration, cs.animationName.replace(/^svelte-\w+-/, ''), cs.animationDuration];
      });
    expect(await timing('.quib')).toEqual(['opacity', '0.36s', 'none', '0s']);
    expect(await timing('.mascot')).toEqual(['transform', '0.36s', 'none', '0s']);
    expect((await timing('.mascot img')).slice(2)).toEqual(['sway', '6.4s']);
    // At rest: the 20 x 16 picture 4 px from the left, 7 px above the bottom
    // of the 30 px perch (the mascot fills the middle of its picture).
    const rest = async () => {
      await page.evaluate(() => document.getAnimations().forEach((a) => (a.effect.getTiming().iterations === Infinity ? ((a.currentTime = 0), a.pause()) : a.finish())));
      return (await drawn(page)).box(quibOrange);
    };
    const near = (box, x0, x1, y0, y1) => {
      expect(box).not.toBeNull();
      expect([box.x, box.x + box.w, box.y, box.y + box.h].map((v, i) => Math.abs(v - [x0, x1, y0, y1][i]) < 1.5)).toEqual([true, true, true, true]);
    };
    near(await rest(), 6.7, 21.3, 38.8, 52.4);
    // Hovered, it grows by 18 % about its middle.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:field-quib-hover', true));
    await expect.poll(() => page.getByRole('button', { name: 'Edit with instructions' }).count()).toBe(1);
    near(await rest(), 14 - 7.3 * 1.18, 14 + 7.3 * 1.18, 45.6 - 6.8 * 1.18, 45.6 + 6.8 * 1.18);
    // Hidden quickly: it fades out over 0.12 s and then nothing is drawn.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:field-quib-hide', { fast: true }));
    expect((await timing('.quib')).slice(0, 2)).toEqual(['opacity', '0.12s']);
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    expect((await drawn(page)).box(([, , , a]) => a > 0)).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opens its menu on a right click: hide for now, or turn off for good', async () => {
    const { page, problems } = await openPage(b, '/caret-quib', { label: 'caret-quib', more: quibHost });
    await expect.poll(async () => (await calls(page, 'field_quib_ready')).length).toBe(1);
    const mascot = page.locator('button.mascot');
    const popups = async () => (await calls(page, 'plugin:menu|popup')).length;

    // Hidden: a right click opens nothing.
    await mascot.click({ button: 'right', force: true });
    expect(await calls(page, 'field_quib_set_menu_open')).toEqual([]);

    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:field-quib-show', null));
    await mascot.click({ button: 'right' });
    await expect.poll(popups).toBe(1);
    expect((await calls(page, 'field_quib_set_menu_open')).map((c) => c.args)).toEqual([{ open: true }]);
    expect((await calls(page, 'quib_menu_icon')).map((c) => c.args.kind).sort()).toEqual(['hide', 'off']);
    expect((await calls(page, 'plugin:menu|popup'))[0].args).toEqual({
      items: [{ id: 'hide', text: 'Hide for now' }, { separator: true }, { id: 'off', text: 'Turn off the idle quib' }]
    });
    // A second right click while the menu is up opens no second one.
    await mascot.click({ button: 'right' });
    expect(await popups()).toBe(1);

    await page.evaluate(() => window.__menuAnswer('hide'));
    await expect.poll(async () => (await calls(page, 'field_quib_set_menu_open')).map((c) => c.args.open)).toEqual([
      true,
      false
    ]);
    expect((await calls(page, 'field_quib_snooze')).length).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.fieldQuib'))).toBeNull();

    // Dismissed: nothing is done.
    await mascot.click({ button: 'right' });
    await expect.poll(popups).toBe(2);
    await page.evaluate(() => window.__menuAnswer(null));
    await expect.poll(async () => (await calls(page, 'field_quib_set_menu_open')).length).toBe(4);
    expect((await calls(page, 'field_quib_snooze')).length).toBe(1);
    expect(await calls(page, 'field_quib_dismiss')).toEqual([]);

    // Turned off: the choice is kept for the next start.
    await mascot.click({ button: 'right' });
    await expect.poll(popups).toBe(3);
    await page.evaluate(() => window.__menuAnswer('off'));
    await expect.poll(async () => (await calls(page, 'field_quib_dismiss')).length).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.fieldQuib'))).toBe('false');
    await expect.poll(async () => (await calls(page, 'field_quib_set_menu_open')).length).toBe(6);
    // A right click is no click: no rewrite was asked for.
    expect(await calls(page, 'field_quib_clicked')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('blows bubbles while the user dictates, no more than eight, hides its pen meanwhile, and drops them when hidden', async () => {
    const { page, problems } = await openPage(b, '/caret-quib', { label: 'caret-quib', more: quibHost });
    await expect.poll(async () => (await calls(page, 'field_quib_ready')).length).toBe(1);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    const bubbles = () => page.getByTestId('bubble').count();
    const pen = () => page.getByRole('button', { name: 'Edit with instructions' }).count();
    await emit('tarnwick:field-quib-show', null);
    await emit('tarnwick:field-quib-hover', true);
    await expect.poll(pen).toBe(1);
    await emit('tarnwick:transcription-start', { session_id: 'S1', destination: 'field', hands_free: false });
    await expect.poll(pen).toBe(0);
    // A loud voice: bubbles rise, and at most eight at a time.
    let most = 0;
    for (let i = 0; i < 40; i++) {
      await emit('tarnwick:transcription-level', { session_id: 'S1', level: 0.6 });
      most = Math.max(most, await bubbles());
    }
    await expect.poll(bubbles).toBeGreaterThan(0);
    expect(most).toBeLessThanOrEqual(8);
    // Each bubble goes once its rise ended: none stay after the voice did.
    await emit('tarnwick:transcription-stop', { session_id: 'S1' });
    await expect.poll(bubbles).toBe(0);
    await emit('tarnwick:field-quib-hover', true);
    await expect.poll(pen).toBe(1);
    // Hidden while listening: they go at once, and none come while hidden.
    await emit('tarnwick:transcription-start', { session_id: 'S2', destination: 'field', hands_free: false });
    await emit('tarnwick:transcription-level', { session_id: 'S2', level: 0.6 });
    await expect.poll(bubbles).toBeGreaterThan(0);
    await emit('tarnwick:field-quib-hide', { fast: true });
    expect(await bubbles()).toBe(0);
    await emit('tarnwick:transcription-level', { session_id: 'S2', level: 0.6 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await bubbles()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
