import { describe, it, expect } from 'vitest';
import { barLevel, barStep, barHeight, barsShown, createVoiceBars, TAIL_MS } from './voice_bars.js';

describe('voice bars', () => {
  it('follow the level with their own wobble and smoothing', () => {
    expect(barLevel(0.015)).toBe(0);
    expect(barLevel(1)).toBe(1);
    expect(barLevel(0.05)).toBeCloseTo(Math.pow(0.035 / 0.985, 0.45) * 2.6, 10);
    const s = barStep({ bars: [0.2, 0.2, 0.2, 0.2], phase: 0 }, 0.05);
    const p = 1 / 60;
    const w = (i) => 0.85 + 0.3 * Math.sin(p * (1.7 + 0.6 * i) + i);
    const r = barLevel(0.05);
    expect(s.phase).toBeCloseTo(p, 12);
    expect(s.bars[0]).toBeCloseTo(0.06 + 0.7 * Math.min(1, r * w(0) * 1.15), 12);
    expect(s.bars[1]).toBeCloseTo(0.1 + 0.5 * Math.min(1, r * w(1)), 12);
    expect(s.bars[2]).toBeCloseTo(0.124 + 0.38 * Math.min(1, r * w(2) * 0.9), 12);
    expect(s.bars[3]).toBeCloseTo(0.15 + 0.25 * Math.min(1, r * w(3) * 0.75), 12);
    expect(barHeight(0.02)).toBe('8%');
    expect(barHeight(0.5)).toBe('50%');
    expect([barsShown(true, 0), barsShown(false, 0.02), barsShown(false, 0.01)]).toEqual([true, true, false]);
  });

  it('animate from the start of listening until 700 ms after it ended', () => {
    let t = 0;
    const frames = [];
    const seen = [];
    const bars = createVoiceBars({
      changed: (b) => seen.push(b),
      frame: (fn) => frames.push(fn),
      cancel: () => {},
      now: () => t
    });
    const run = (ms) => {
      const until = t + ms;
      while (t < until && frames.length) {
        t += 16;
        frames.shift()();
      }
    };
    bars.update(true, 0.4);
    run(500);
    expect(seen.length).toBeGreaterThan(20);
    expect(Math.max(...seen.at(-1))).toBeGreaterThan(0.5);
    bars.update(false, 0.3);
    const ended = t;
    run(2000);
    expect(frames.length).toBe(0);
    expect(t - ended).toBeGreaterThanOrEqual(TAIL_MS);
    expect(t - ended).toBeLessThan(TAIL_MS + 40);
  });
});
