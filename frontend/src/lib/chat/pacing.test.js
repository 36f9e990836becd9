import { describe, it, expect } from 'vitest';
import { LabelPacer } from './pacing.js';

// A pacer on a hand-driven clock: `at(ms)` runs every timer due by then.
function paced() {
  let now = 0;
  let timers = [];
  const drawn = [];
  const p = new LabelPacer((l) => drawn.push([now, l]), {
    now: () => now,
    setTimeout: (fn, ms) => {
      const t = { fn, due: now + ms };
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => (timers = timers.filter((x) => x !== t))
  });
  const at = (ms) => {
    for (;;) {
      const next = timers.filter((t) => t.due <= ms).sort((a, b) => a.due - b.due)[0];
      if (!next) break;
      timers = timers.filter((t) => t !== next);
      now = next.due;
      next.fn();
    }
    now = ms;
  };
  return { p, at, drawn, pending: () => timers.length };
}

describe('working label pacing', () => {
  it('shows a first label at once and holds each label 700 ms before the next', () => {
    const { p, at, drawn } = paced();
    p.set('Searching memories');
    at(200);
    p.set('Reading the chronicle');
    at(1000);
    p.set('Searching the web');
    at(3000);
    expect(drawn).toEqual([
      [0, 'Searching memories'],
      [700, 'Reading the chronicle'],
      [1400, 'Searching the web']
    ]);
  });

  it('keeps a label 1.2 s after it is cleared, even when it was asked for only 100 ms', () => {
    const { p, at, drawn } = paced();
    p.set('Searching the web');
    at(100);
    p.set(null);
    at(1299);
    expect(drawn).toEqual([[0, 'Searching the web']]);
    at(1300);
    expect(drawn.at(-1)).toEqual([1300, null]);
  });

  it('a change before the pending one is drawn replaces it; asking again for the shown label cancels a pending change', () => {
    const { p, at, drawn, pending } = paced();
    p.set('Searching memories');
    at(100);
    p.set('Reading a page');
    at(200);
    p.set('Searching the web');
    at(300);
    p.set('Searching memories');
    expect(pending()).toBe(0);
    at(5000);
    expect(drawn).toEqual([[0, 'Searching memories']]);
    // Empty labels count as none.
    p.set('');
    at(6200);
    expect(drawn.at(-1)).toEqual([6200, null]);
  });
});
