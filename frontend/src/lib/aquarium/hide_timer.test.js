import { describe, it, expect } from 'vitest';
import { createHideTimer } from './hide_timer.js';

describe('a drop hidden until a time', () => {
  it('shows again when its time comes, one timer at a time, and not once shown or hidden for good', () => {
    let clock = 1000;
    let until = 5000;
    const shown = [];
    const timers = new Map();
    let next = 0;
    const t = createHideTimer({
      hiddenUntil: () => until,
      show: () => shown.push(clock),
      now: () => clock,
      later: (f, ms) => (timers.set(++next, [f, ms]), next),
      cancel: (id) => timers.delete(id)
    });
    t.arm();
    t.arm();
    expect([...timers.values()].map(([, ms]) => ms)).toEqual([4000]);
    // The page's own check before the time shows nothing.
    t.showWhenDue();
    expect(shown).toEqual([]);
    clock = 5000;
    [...timers.values()][0][0]();
    expect(shown).toEqual([5000]);
    // A time already past arms a timer at once; no time arms none.
    until = 4000;
    t.arm();
    expect([...timers.values()].map(([, ms]) => ms)).toEqual([0]);
    until = null;
    t.arm();
    t.showWhenDue();
    expect([timers.size, shown]).toEqual([0, [5000]]);
    until = 9000;
    t.arm();
    t.stop();
    expect(timers.size).toBe(0);
  });
});
