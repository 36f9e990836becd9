import { describe, it, expect } from 'vitest';
import { createQuickTimer, QUICK_SHOW_MS, QUICK_HIDE_MS } from './quick_timer.js';

function harness() {
  const h = { shown: false, may: true, timers: new Map(), next: 0 };
  h.quick = createQuickTimer({
    isShown: () => h.shown,
    setShown: (v) => (h.shown = v),
    mayShow: () => h.may,
    later: (f, ms) => (h.timers.set(++h.next, [f, ms]), h.next),
    cancel: (id) => h.timers.delete(id)
  });
  h.delays = () => [...h.timers.values()].map(([, ms]) => ms);
  h.fire = () => {
    const all = [...h.timers.values()];
    h.timers.clear();
    for (const [f] of all) f();
  };
  return h;
}

describe("the drop's quick buttons", () => {
  it('show a moment after the pointer came, and hide a moment after it left', () => {
    const h = harness();
    h.quick.enter();
    expect(h.delays()).toEqual([QUICK_SHOW_MS]);
    h.fire();
    expect(h.shown).toBe(true);
    h.quick.leave();
    expect(h.delays()).toEqual([QUICK_HIDE_MS]);
    h.fire();
    expect(h.shown).toBe(false);
  });

  it('a pointer passing over shows nothing, a return keeps them, and they stay hidden where they may not show', () => {
    const h = harness();
    h.quick.enter();
    h.quick.leave();
    expect([h.delays(), h.shown]).toEqual([[], false]);
    h.shown = true;
    h.quick.leave();
    h.quick.enter();
    expect([h.delays(), h.shown]).toEqual([[], true]);
    h.shown = false;
    h.may = false;
    h.quick.enter();
    h.fire();
    expect(h.shown).toBe(false);
    h.quick.enter();
    h.quick.cancel();
    expect(h.delays()).toEqual([]);
  });
});
