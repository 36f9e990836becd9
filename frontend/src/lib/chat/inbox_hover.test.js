import { describe, it, expect } from 'vitest';
import { createInboxHover, FLYOUT_OPEN_MS, FLYOUT_CLOSE_MS } from './inbox_hover.js';

function harness({ open = false, sidebar = true } = {}) {
  const h = { open, sidebar, timers: new Map(), next: 0, calls: [] };
  h.hover = createInboxHover({
    isOpen: () => h.open,
    sidebarOpen: () => h.sidebar,
    open: () => (h.calls.push('open'), (h.open = true)),
    close: () => (h.calls.push('close'), (h.open = false)),
    later: (f, ms) => (h.timers.set(++h.next, [f, ms]), h.next),
    cancel: (id) => h.timers.delete(id)
  });
  h.delays = () => [...h.timers.values()].map(([, ms]) => ms);
  h.fire = () => {
    const all = [...h.timers];
    h.timers.clear();
    for (const [, [f]] of all) f();
  };
  return h;
}

describe('the inbox under the pointer', () => {
  it('opens a moment after the pointer came onto its entry, and closes a moment after it left', () => {
    const h = harness();
    h.hover.hover(true);
    expect(h.delays()).toEqual([FLYOUT_OPEN_MS]);
    h.fire();
    h.hover.hover(false);
    expect(h.delays()).toEqual([FLYOUT_CLOSE_MS]);
    h.fire();
    expect([h.calls, h.open]).toEqual([['open', 'close'], false]);
  });

  it('the pointer reaching the open inbox keeps it open; one pending hover at a time; a cancel drops it', () => {
    const h = harness();
    h.hover.hover(true);
    h.hover.hover(false);
    expect(h.delays()).toEqual([FLYOUT_CLOSE_MS]);
    h.hover.hover(true, false);
    expect(h.delays()).toEqual([]);
    h.hover.hover(true);
    h.hover.cancel();
    expect(h.delays()).toEqual([]);
    expect(h.calls).toEqual([]);
  });

  it('acts on how things stand when its moment comes', () => {
    const cases = [
      { start: { open: false, sidebar: false }, inside: true, calls: [] },
      { start: { open: true, sidebar: true }, inside: true, calls: [] },
      { start: { open: false, sidebar: true }, inside: false, calls: [] },
      { start: { open: true, sidebar: true }, inside: false, calls: ['close'] }
    ];
    for (const c of cases) {
      const h = harness(c.start);
      h.hover.hover(c.inside);
      h.fire();
      expect([c, h.calls]).toEqual([c, c.calls]);
    }
  });
});
