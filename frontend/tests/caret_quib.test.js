import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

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
});
