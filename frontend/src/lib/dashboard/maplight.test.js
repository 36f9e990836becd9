import { describe, it, expect } from 'vitest';
import { h } from './mapgraph.js';
import { shockwave, fadeLight, glowAlpha, rippleRings, RIPPLE_MS, pulse, stepSparks, sparkLook, MAX_SPARKS } from './maplight.js';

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

  it('a pulse flares its page and sends sparks along its links; arriving, they light the next page and may go on, fewer at each hop', () => {
    // A star of 8 around node 0, and a chain 1-9-10-11 beyond it.
    const g = graphAt(Array.from({ length: 12 }, (_, i) => [i, 0]));
    g.links = [
      ...[1, 2, 3, 4, 5, 6, 7, 8].map((t) => ({ s: 0, t, color: t === 1 ? '#ffb37a' : '#5fd4c4' })),
      { s: 1, t: 9, color: '#b08df7' },
      { s: 9, t: 10, color: '#b08df7' },
      { s: 10, t: 11, color: '#b08df7' }
    ];
    const never = () => 0.999;
    let sparks = pulse(g, 0, [], never);
    expect([g.nodes[0].flash, g.nodes[0].ember]).toEqual([1.1, 0.9]);
    // Six of its eight neighbours, one spark each, at the first hop.
    expect(sparks.length).toBe(6);
    expect(new Set(sparks.map((s) => s.to)).size).toBe(6);
    expect(sparks.every((s) => s.from === 0 && s.hop === 1 && s.t === 0 && s.speed >= 1.4 && s.speed <= 2.2)).toBe(true);
    // A second pulse stays within its caps.
    pulse(g, 0, [], never);
    expect([g.nodes[0].flash, g.nodes[0].ember]).toEqual([1.6, 1]);

    // Along the chain from 1, with every chance taken: 1 -> 9 -> 10 -> 11, no fourth hop.
    const always = () => 0;
    sparks = [{ from: 0, to: 1, hop: 1, t: 0, speed: 2, arrived: false, color: '#ffb37a' }];
    sparks = stepSparks(g, sparks, 0.5, always);
    expect(g.nodes[1].flash).toBeCloseTo(0.9, 9);
    expect(g.nodes[1].ember).toBeCloseTo(0.7, 9);
    expect(sparks.map((s) => [s.from, s.to, s.hop])).toEqual([[0, 1, 1], [1, 9, 2]]);
    expect(sparks[1].color).toBe('#b08df7');
    expect(sparkLook(sparks[0])).toEqual({ at: 1, alpha: 1 });
    const toEnd = (list) => {
      for (let k = 0; k < 200 && list.length; k++) list = stepSparks(g, list, 0.05, always);
      return list;
    };
    const before10 = g.nodes[10].flash ?? 0;
    expect(toEnd(sparks)).toEqual([]);
    expect(g.nodes[9].flash).toBeCloseTo(0.45, 9);
    expect(g.nodes[10].flash - before10).toBeCloseTo(0.3, 9);
    expect(g.nodes[11].flash ?? 0).toBe(0);
    // Never more than the cap, however many pulses.
    let many = [];
    for (let k = 0; k < 40; k++) many = pulse(g, 0, many, never);
    expect(many.length).toBe(MAX_SPARKS);
    // Past its arrival a spark fades out and then is gone.
    expect(sparkLook({ t: 1.225 }).alpha).toBeCloseTo(0.5, 9);
    expect(stepSparks(g, [{ from: 0, to: 1, hop: 3, t: 1.4, speed: 2, arrived: true, color: '#fff' }], 0.05, always)).toEqual([]);
  });
});
