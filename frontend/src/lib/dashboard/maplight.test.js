import { describe, it, expect } from 'vitest';
import { h } from './mapgraph.js';
import { shockwave, fadeLight, glowAlpha, rippleRings, RIPPLE_MS } from './maplight.js';

const graphAt = (points) => ({ alpha: 0.01, nodes: points.map(([x, y], i) => ({ i, x, y, z: 0 })) });

describe('memory map light', () => {
  it('pushes the pages within reach of a click away, the nearer the harder, kicks them in depth and lights them', () => {
    // At zoom 1 the reach is 150: nodes at 30, 100 and 200 to the right,
    // one 3 units from the click (counted as 6) and one exactly on it.
    const g = graphAt([[30, 0], [100, 0], [200, 0], [0, 3], [0, 0]]);
    expect(shockwave(g, 0, 0, 1, false)).toBe(4);
    const push = (d) => 26 * (1 - d / 150);
    expect(g.nodes[0].x).toBeCloseTo(30 + push(30), 9);
    expect(g.nodes[0].y).toBe(0);
    expect(g.nodes[0].z).toBeCloseTo((h(0, 17) - 0.5) * push(30) * 0.4, 9);
    expect(g.nodes[0].flash).toBeCloseTo(0.9 * (1 - 30 / 150), 9);
    expect(g.nodes[1].x).toBeCloseTo(100 + push(100), 9);
    expect(g.nodes[2]).toEqual({ i: 2, x: 200, y: 0, z: 0 });
    expect(g.nodes[3].y).toBeCloseTo(3 + push(6), 9);
    expect(g.nodes[3].flash).toBeCloseTo(0.9 * (1 - 6 / 150), 9);
    expect(Math.hypot(g.nodes[4].x, g.nodes[4].y)).toBeCloseTo(push(6), 9);
    expect(g.alpha).toBe(0.3);

    // Zoomed in the reach shrinks (at most to 100), in 3D the depth kick is
    // three times as strong, and a second wave adds to the light.
    const z = graphAt([[90, 0], [120, 0]]);
    shockwave(z, 0, 0, 3, true);
    expect(z.nodes[1]).toEqual({ i: 1, x: 120, y: 0, z: 0 });
    expect(z.nodes[0].z).toBeCloseTo((h(0, 17) - 0.5) * 26 * (1 - 90 / 100) * 1.2, 9);
    const first = z.nodes[0].flash;
    shockwave(z, z.nodes[0].x, 0, 1);
    expect(z.nodes[0].flash).toBeCloseTo(first + 0.9 * (1 - 6 / 150), 9);
  });

  it('fades the light away and says when nothing is lit', () => {
    const g = graphAt([[0, 0], [1, 1]]);
    g.nodes[0].flash = 1;
    expect(glowAlpha(g.nodes[0])).toBe(0.45);
    g.nodes[0].flash = 2;
    expect(glowAlpha(g.nodes[0])).toBe(0.5);
    expect(glowAlpha(g.nodes[1])).toBe(0);
    g.nodes[0].flash = 1;
    expect(fadeLight(g, 0.5)).toBe(true);
    expect(g.nodes[0].flash).toBeCloseTo(Math.exp(-1), 9);
    // e^-2t < 0.01 after about 2.3 s: then it is out.
    let t = 0.5;
    while (fadeLight(g, 0.05)) t += 0.05;
    expect(t).toBeGreaterThan(2.2);
    expect(t).toBeLessThan(2.4);
    expect(g.nodes.map((n) => n.flash ?? 0)).toEqual([0, 0]);
  });

  it('draws a ripple as a ring, a later second ring and a glow, all gone after 0.9 s', () => {
    const at0 = rippleRings(0, 2);
    expect(at0).toEqual({ rings: [{ r: 28, alpha: 0.55, width: 3, color: '#ffd9b0' }], glow: { r: 180, alpha: 0.85, color: '#ffb37a' } });
    const half = rippleRings(RIPPLE_MS / 2, 1);
    const e = (p) => 1 - Math.pow(1 - p, 3);
    const p2 = (0.5 - 0.18) / 0.82;
    expect(half.rings.length).toBe(2);
    expect(half.rings[0].r).toBeCloseTo(14 + 200 * e(0.5), 9);
    expect(half.rings[0].alpha).toBeCloseTo(0.275, 9);
    expect(half.rings[1].r).toBeCloseTo(10 + 150 * e(p2), 9);
    expect(half.rings[1].alpha).toBeCloseTo((1 - p2) * 0.3, 9);
    expect(half.glow.alpha).toBeCloseTo(0.25 * 0.85, 9);
    expect(rippleRings(RIPPLE_MS, 1)).toBeNull();
    expect(rippleRings(-1, 1)).toBeNull();
  });
});
