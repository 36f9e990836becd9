import { describe, it, expect } from 'vitest';
import { stepFocus, NO_FOCUS, HOVER_MS, easeLabel, labelStrength } from './mapfocus.js';

describe('memory map focus and labels', () => {
  const a = { slug: 'a' };
  const b = { slug: 'b' };
  // Runs the focus over frames of `dt` s: [[hovered, selected, frames], ...],
  // returning every frame's {node, strength, moving}.
  const run = (plan, dt = 0.02) => {
    let st = NO_FOCUS;
    let t = 0;
    const out = [];
    for (const [hovered, selected, frames] of plan) {
      for (let f = 0; f < frames; f++) {
        t += dt * 1000;
        const r = stepFocus(st, hovered, selected, t, dt);
        st = r.state;
        out.push({ node: st.node?.slug ?? null, strength: Math.round(st.strength * 100) / 100, moving: r.moving });
      }
    }
    return out;
  };

  it('gives a hovered page the focus after 120 ms, fades it in and out at 7 per second, and hands it over', () => {
    expect(HOVER_MS).toBe(120);
    const f = run([[a, null, 9], [null, null, 9]]);
    // 20 ms frames: the hover starts at the first; 120 ms later it takes the focus.
    expect(f).toEqual([
      { node: null, strength: 0, moving: true },
      { node: null, strength: 0, moving: true },
      { node: null, strength: 0, moving: true },
      { node: null, strength: 0, moving: true },
      { node: null, strength: 0, moving: true },
      { node: null, strength: 0, moving: true },
      { node: 'a', strength: 0.14, moving: true },
      { node: 'a', strength: 0.28, moving: true },
      { node: 'a', strength: 0.42, moving: true },
      { node: 'a', strength: 0.28, moving: true },
      { node: 'a', strength: 0.14, moving: true },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false },
      { node: null, strength: 0, moving: false }
    ]);
    // Held long enough it is whole and still; another page takes over
    // once the first has faded out, after its own 120 ms.
    const g = run([[a, null, 20], [b, null, 14]]);
    expect(g[19]).toEqual({ node: 'a', strength: 1, moving: false });
    expect(g.slice(20).map((x) => `${x.node}:${x.strength}`)).toEqual([
      'a:0.86', 'a:0.72', 'a:0.58', 'a:0.44', 'a:0.3', 'a:0.16', 'a:0.02',
      'b:0.14', 'b:0.28', 'b:0.42', 'b:0.56', 'b:0.7', 'b:0.84', 'b:0.98'
    ]);
    // A pointer that only passes over a page gives it no focus at all.
    expect(run([[a, null, 3], [b, null, 3], [null, null, 10]]).every((x) => x.node === null)).toBe(true);
    // The selected page holds the focus at once, whatever is hovered.
    expect(run([[b, a, 8]]).map((x) => `${x.node}:${x.strength}`)).toEqual([
      'a:0.14', 'a:0.28', 'a:0.42', 'a:0.56', 'a:0.7', 'a:0.84', 'a:0.98', 'a:1'
    ]);
  });

  it('eases a label in at rate 6 and out at rate 3.6, landing on its target', () => {
    expect(easeLabel(0, 1, 0.05)).toBeCloseTo(0.3, 12);
    expect(easeLabel(1, 0, 0.05)).toBeCloseTo(0.82, 12);
    expect(easeLabel(0.995, 1, 0.001)).toBe(1);
    expect(easeLabel(0.005, 0, 0.001)).toBe(0);
    // Fading out, it is gone once it is no longer seen; fading to a faint
    // target, it still eases all the way.
    expect(easeLabel(0.06, 0, 0.05)).toBe(0);
    expect(easeLabel(0.07, 0, 0.01)).toBeCloseTo(0.07 * (1 - 0.036), 12);
    expect(easeLabel(0.06, 0.03, 0.05)).toBeCloseTo(0.06 - 0.03 * 0.18, 12);
    let v = 0;
    let frames = 0;
    while (v !== 0.8 && frames < 1000) {
      v = easeLabel(v, 0.8, 1 / 60);
      frames += 1;
    }
    expect(frames).toBeLessThan(60);
  });

  it('asks for a label as strongly as the page matters now', () => {
    const base = {
      screenR: 5, focus: false, strength: 0, neighbour: false, selected: false, hovered: false, labels: true,
      hits: null, hitCount: 0, lens: false, lensCount: 0, pers: 1, b: 0, blur: 0
    };
    const node = (o = {}) => ({ slug: 'x', rel: 0, ember: 0, anchor: false, ...o });
    const cases = [
      [{}, 0],
      [{ hovered: true, labels: false }, 1],
      [{ selected: true, blur: 1.75 }, 0.5],
      [{ labels: false, screenR: 20 }, 0],
      [{ screenR: 9 }, 0.5],
      [{ screenR: 30 }, 0.95],
      [{ n: node({ anchor: true }) }, 0.8],
      [{ n: node({ ember: 0.75 }) }, 0.8],
      [{ hits: new Set(['x']), hitCount: 3 }, 0.95],
      [{ hits: new Set(['x']), hitCount: 41 }, 0],
      [{ lens: true, lensCount: 5, n: node({ rel: 0.8 }) }, 0.91],
      [{ lens: true, lensCount: 61, n: node({ rel: 0.8 }) }, 0],
      [{ neighbour: true, strength: 0.5 }, 0.45],
      // The focus dims the others, down to nothing below 0.05.
      [{ screenR: 30, strength: 0.5 }, 0.95 * 0.56],
      [{ screenR: 7.4, strength: 1 }, 0],
      // In 3D a weak label fades with depth: half way at pers 0.82.
      [{ screenR: 7.8, b: 1, pers: 0.82 }, 0.1],
      [{ screenR: 30, b: 1, pers: 0.5 }, 0.95]
    ];
    for (const [o, want] of cases) {
      const got = labelStrength({ ...base, n: node(), ...o });
      expect([o, got]).toEqual([o, expect.closeTo(want, 6)]);
    }
  });
});
