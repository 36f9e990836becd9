import { describe, it, expect } from 'vitest';
import { createBubbles, approach, MAX_BUBBLES } from './bubbles.js';

// Frames of `ms` each for `seconds` at `level`; the bubbles born, and how
// many the caller kept alive meanwhile (`keep` caps what stays on screen).
function run(b, seconds, level, { ms = 16, listening = true, shown = true, keep = Infinity } = {}) {
  const born = [];
  let alive = 0;
  for (let t = 0; t < seconds * 1000; t += ms) {
    const got = b.step(ms, level, listening, shown, Math.min(alive, keep));
    born.push(...got);
    alive += got.length;
  }
  return born;
}

describe('dictation bubbles', () => {
  it('approaches its target as a first-order lag', () => {
    expect(approach(0, 1, 0.6, 0.6)).toBeCloseTo(1 - Math.exp(-1), 12);
    expect(approach(0.5, 0.1, 4, 4)).toBeCloseTo(0.1 + 0.4 * Math.exp(-1), 12);
  });

  it('lets the noise floor follow the room quickly up, slowly down, and a steady loud sound after 4 s', () => {
    const cases = [
      // [name, frames: [level, seconds], floor wanted after them]
      ['quiet room rises with 0.6 s', [[0.02, 0.6]], 0.02 * (1 - Math.exp(-1))],
      ['falls with 4 s', [[0.02, 30], [0, 4]], 0.02 * Math.exp(-1)],
      ['a voice under 4 s leaves it', [[0.3, 3.9]], 0],
      ['a steady sound then lifts it with 3 s', [[0.3, 4 + 3]], 0.3 * (1 - Math.exp(-1))]
    ];
    for (const [name, frames, want] of cases) {
      const b = createBubbles({ random: () => 0.5 });
      for (const [level, seconds] of frames) run(b, seconds, level, { ms: 10 });
      expect(b.floor, name).toBeCloseTo(want, 2);
    }
  });

  it('blows 0.55 a second when quiet and 5.55 at full voice, never more than 8 on screen, none when not listening or hidden', () => {
    const quiet = createBubbles({ random: () => 0.5 });
    expect(run(quiet, 10, 0, { ms: 10 }).length).toBe(5);
    const loud = createBubbles({ random: () => 0.5 });
    run(loud, 1, 0.5, { ms: 10, keep: 0 });
    expect(loud.intensity).toBeCloseTo(1, 3);
    // Full voice (under 4 s, the floor stays), with every bubble gone at once.
    expect(run(loud, 2, 0.5, { ms: 10, keep: 0 }).length).toBe(11);
    const capped = createBubbles({ random: () => 0.5 });
    expect(run(capped, 3, 0.5, { ms: 10 }).length).toBe(MAX_BUBBLES);
    for (const opts of [{ listening: false }, { shown: false }]) {
      const b = createBubbles({ random: () => 0.5 });
      expect(run(b, 3, 0.5, { ms: 10, ...opts })).toEqual([]);
    }
  });

  it('clamps a frame to 1..50 ms, and shapes each bubble from its randoms and the voice', () => {
    const lo = createBubbles({ random: () => 0 });
    const hi = createBubbles({ random: () => 0.999999 });
    // One 10 s frame counts as 50 ms: no bubble yet at 0.55 a second.
    expect(lo.step(10000, 0, true, true, 0)).toEqual([]);
    const first = (b) => {
      for (;;) {
        const got = b.step(50, 0, true, true, 0);
        if (got.length) return got[0];
      }
    };
    expect(first(lo)).toEqual({ id: 1, size: 2.5, x: 22, y: 13.5, drift: -1, rise: 13, dur: 900 });
    const top = first(hi);
    expect(top.id).toBe(1);
    for (const [k, want] of Object.entries({ size: 4.5, x: 26, y: 16.5, drift: 7, rise: 24, dur: 1400 }))
      expect(top[k], k).toBeCloseTo(want, 2);
  });
});
