import { describe, it, expect } from 'vitest';
import { createNativeMenu } from './native_menu.js';

function harness(menu) {
  const h = { calls: [], told: [] };
  h.menu = createNativeMenu({
    call: async (name, args) => {
      h.calls.push([name, args]);
      return name === 'nativeMenu' ? menu(h) : null;
    },
    tell: (name, args) => h.told.push([name, args])
  });
  return h;
}
const items = [{ id: 'quit', text: 'Quit' }];

describe("the desktop's menu asked for by the page", () => {
  it('says what was chosen and tells the program the menu opened and closed', async () => {
    const h = harness(() => 'quit');
    expect(await h.menu.ask(items)).toEqual({ shown: true, choice: 'quit' });
    expect(h.calls).toEqual([
      ['setMenuOpen', { open: true }],
      ['nativeMenu', { items }]
    ]);
    expect(h.told).toEqual([['setMenuOpen', { open: false }]]);
    expect(h.menu.open).toBe(false);
  });

  it('with nothing chosen the choice is null', async () => {
    expect(await harness(() => undefined).menu.ask(items)).toEqual({ shown: true, choice: null });
  });

  it('where there is no desktop menu it says so, and the program still hears it closed', async () => {
    const h = harness(() => {
      throw new Error('no menu');
    });
    expect(await h.menu.ask(items)).toEqual({ shown: false, choice: null });
    expect(h.told).toEqual([['setMenuOpen', { open: false }]]);
  });

  it('a second menu asked for while one is open is refused', async () => {
    let choose;
    const h = harness(() => (choose ? 'rename' : new Promise((r) => (choose = r))));
    const first = h.menu.ask(items);
    await Promise.resolve();
    expect(h.menu.open).toBe(true);
    expect(await h.menu.ask(items)).toBeNull();
    for (let i = 0; i < 5 && !choose; i++) await Promise.resolve();
    choose('quit');
    expect(await first).toEqual({ shown: true, choice: 'quit' });
    expect(h.calls.filter(([n]) => n === 'nativeMenu').length).toBe(1);
    // Once closed, a menu can be asked for again.
    expect(await h.menu.ask(items)).toEqual({ shown: true, choice: 'rename' });
  });
});
