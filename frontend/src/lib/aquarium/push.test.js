import { describe, it, expect } from 'vitest';
import { againstWall, PushDetector } from './push.js';

const screen = { width: 1000, height: 800, notch: null, menuBar: 0 };

describe('pressing on the wall', () => {
  it.each([
    ['left edge, on the wall', { kind: 'edge', side: 'left', at: 400 }, { x: 0, y: 400 }, true],
    ['left edge, 2 px off', { kind: 'edge', side: 'left', at: 400 }, { x: 2, y: 400 }, true],
    ['left edge, 3 px off', { kind: 'edge', side: 'left', at: 400 }, { x: 3, y: 400 }, false],
    ['left edge, pressed on the right side instead', { kind: 'edge', side: 'left', at: 400 }, { x: 999, y: 400 }, false],
    ['right edge', { kind: 'edge', side: 'right', at: 400 }, { x: 999, y: 400 }, true],
    ['bottom edge', { kind: 'edge', side: 'bottom', at: 500 }, { x: 500, y: 799 }, true],
    ['top edge, below it', { kind: 'edge', side: 'top', at: 500 }, { x: 500, y: 10 }, false],
    ['bottom-left corner, on its side wall', { kind: 'corner', corner: 'bl' }, { x: 0, y: 760 }, true],
    ['bottom-left corner, on its floor', { kind: 'corner', corner: 'bl' }, { x: 40, y: 800 }, true],
    ['bottom-left corner, on neither', { kind: 'corner', corner: 'bl' }, { x: 40, y: 760 }, false],
    ['top-right corner, on the left wall', { kind: 'corner', corner: 'tr' }, { x: 0, y: 30 }, false],
    ['notch, on the top', { kind: 'notch' }, { x: 500, y: 1 }, true],
    ['notch, below it', { kind: 'notch' }, { x: 500, y: 20 }, false],
    ['free: never', { kind: 'free', x: 10, y: 10 }, { x: 0, y: 0 }, false]
  ])('%s', (_, dock, p, want) => {
    expect(againstWall(dock, screen, p)).toBe(want);
  });

  it('a report without a position never presses', () => {
    expect(againstWall({ kind: 'edge', side: 'left', at: 400 }, screen, { near: true })).toBe(false);
    expect(againstWall({ kind: 'edge', side: 'left', at: 400 }, screen, null)).toBe(false);
  });
});

// A detector on a clock the test moves by hand.
function detector() {
  let t = 10000;
  let timers = [];
  let fired = 0;
  const d = new PushDetector({
    onFire: () => fired++,
    now: () => t,
    setTimer: (fn, ms) => {
      const id = { fn, at: t + ms };
      timers.push(id);
      return id;
    },
    clearTimer: (id) => (timers = timers.filter((x) => x !== id))
  });
  const advance = (ms) => {
    t += ms;
    for (const id of timers.filter((x) => x.at <= t)) {
      timers = timers.filter((x) => x !== id);
      id.fn();
    }
  };
  return { d, advance, fired: () => fired };
}

describe('the push detector', () => {
  it('fires once after 150 ms against the wall, and again only after the pointer left it', () => {
    const h = detector();
    h.d.observe(true);
    h.advance(149);
    expect(h.fired()).toBe(0);
    // Moving along the wall does not start the wait again.
    h.d.observe(true);
    h.advance(1);
    expect(h.fired()).toBe(1);
    // Still pressing: nothing more.
    h.d.observe(true);
    h.advance(500);
    expect(h.fired()).toBe(1);
    h.d.observe(false);
    h.d.observe(true);
    h.advance(150);
    expect(h.fired()).toBe(2);
  });

  it('a press let go before 150 ms does not fire', () => {
    const h = detector();
    h.d.observe(true);
    h.advance(100);
    h.d.observe(false);
    h.advance(500);
    expect(h.fired()).toBe(0);
  });

  it('ignores a press for 400 ms after the zone changed, and that press must be let go first', () => {
    const h = detector();
    h.d.restart();
    h.advance(399);
    h.d.observe(true);
    h.advance(1000);
    // Held since the quiet time: it counts as resting there, not pushing.
    h.d.observe(true);
    h.advance(1000);
    expect(h.fired()).toBe(0);
    h.d.observe(false);
    h.d.observe(true);
    h.advance(150);
    expect(h.fired()).toBe(1);
  });

  it('a zone change cancels a push under way', () => {
    const h = detector();
    h.d.observe(true);
    h.advance(100);
    h.d.restart();
    h.advance(1000);
    expect(h.fired()).toBe(0);
    // After the quiet time a fresh press counts again.
    h.d.observe(true);
    h.advance(150);
    expect(h.fired()).toBe(1);
  });
});
