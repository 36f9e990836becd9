import { describe, it, expect } from 'vitest';
import { Springs, springConstants, SPRING, stepResponse, settleTime, springEasing, springTransition } from './springs.js';

// A clock and a frame queue the test steps by hand.
function harness() {
  let t = 0;
  const queue = [];
  let frames = 0;
  const springs = new Springs({
    schedule: (fn) => queue.push(fn),
    cancel: () => {},
    now: () => t,
    onFrame: () => frames++
  });
  const run = (ms = 16, max = 1000) => {
    let n = 0;
    while (queue.length && n++ < max) {
      t += ms;
      queue.shift()();
    }
    return n;
  };
  return { springs, queue, run, frames: () => frames };
}

describe('springs', () => {
  it('stiffness and damping follow duration and bounce', () => {
    const { k, c } = springConstants({ duration: 0.5, bounce: 0 });
    const w = (2 * Math.PI) / 0.5;
    expect(k).toBeCloseTo(w * w);
    expect(c).toBeCloseTo(2 * w);
    expect(springConstants({ duration: 0.5, bounce: 2 }).c).toBeCloseTo(2 * 0.05 * w);
  });

  it('a channel reaches its target, snaps to it and then asks for no more frames', () => {
    const h = harness();
    h.springs.ensure('x', 0);
    h.springs.animate('x', 100, SPRING.rest);
    const n = h.run();
    expect(n).toBeGreaterThan(5);
    expect(n).toBeLessThan(200);
    expect(h.springs.value('x')).toBe(100);
    expect(h.springs.settled()).toBe(true);
    expect(h.queue.length).toBe(0);
    // Animating to where it is already asks for nothing.
    h.springs.animate('x', 100, SPRING.rest);
    expect(h.queue.length).toBe(0);
  });

  it('a channel that follows a moving point from the frame callback keeps exactly one frame asked for', () => {
    // The stack's edge follows the drop's edge this way: each frame it is
    // sent towards where the drop is drawn now.
    let t = 0;
    const queue = [];
    const springs = new Springs({
      schedule: (fn) => queue.push(fn),
      cancel: () => {},
      now: () => t,
      onFrame: () => springs.animate('follow', springs.value('x'), SPRING.stackEdge)
    });
    springs.ensure('x', 0);
    springs.ensure('follow', 0);
    springs.animate('x', 100, SPRING.rest);
    let most = 0;
    while (queue.length && t < 5000) {
      t += 16;
      queue.shift()();
      most = Math.max(most, queue.length);
    }
    expect(most).toBe(1);
    expect(springs.value('follow')).toBe(100);
  });

  it('a bouncy spring overshoots, a critically damped one never does', () => {
    for (const [spec, overshoots] of [
      [SPRING.jiggle, true],
      [SPRING.rest, false]
    ]) {
      const h = harness();
      h.springs.ensure('x', 0);
      h.springs.animate('x', 10, spec);
      let peak = 0;
      while (h.queue.length) {
        h.run(16, 1);
        peak = Math.max(peak, h.springs.value('x'));
      }
      expect(peak > 10.05).toBe(overshoots);
    }
  });

  it('a long pause between frames counts as at most 64 ms', () => {
    const a = harness();
    a.springs.ensure('x', 0);
    a.springs.animate('x', 100, SPRING.move);
    a.run(16, 1); // the first frame counts one 60th of a second
    a.run(5000, 1);
    const b = harness();
    b.springs.ensure('x', 0);
    b.springs.animate('x', 100, SPRING.move);
    b.run(16, 1);
    b.run(64, 1);
    expect(a.springs.value('x')).toBeCloseTo(b.springs.value('x'), 6);
  });

  it('a kick moves a channel off its target and it springs back; a jump redraws once without motion', () => {
    const h = harness();
    h.springs.ensure('jg', 0);
    h.springs.kick('jg', 5, SPRING.jiggle);
    h.run(16, 3);
    expect(Math.abs(h.springs.value('jg'))).toBeGreaterThan(0.01);
    h.run();
    expect(h.springs.value('jg')).toBe(0);
    const before = h.frames();
    h.springs.jump('x', 40);
    expect(h.run()).toBe(1);
    expect(h.frames()).toBe(before + 1);
    expect(h.springs.value('x')).toBe(40);
  });
});

describe('a spring as a timing curve', () => {
  const samples = (curve) => curve.replace(/^linear\(|\)$/g, '').split(', ');

  it.each([
    ['critically damped', SPRING.rest, false],
    ['a little bounce', SPRING.move, true],
    ['the jiggle', SPRING.jiggle, true]
  ])('%s: starts at 0, settles at 1 for good, and overshoots only with bounce', (_, spec, overshoots) => {
    expect(stepResponse(spec, 0)).toBeCloseTo(0, 10);
    const settle = settleTime(spec);
    // Before the settle time it was still off by more than 0.001 just before,
    // after it never again.
    expect(Math.abs(1 - stepResponse(spec, settle - 1 / 240))).toBeGreaterThan(0.001);
    for (let t = settle; t < 6; t += 0.001) expect(Math.abs(1 - stepResponse(spec, t))).toBeLessThanOrEqual(0.001);
    let peak = 0;
    for (let t = 0; t < settle; t += 0.001) peak = Math.max(peak, stepResponse(spec, t));
    expect(peak > 1.0005).toBe(overshoots);
  });

  it('the curve follows the same motion as the springs that move the drop', () => {
    for (const spec of [SPRING.move, SPRING.jiggle, SPRING.hide]) {
      const e = springEasing(spec);
      const pts = samples(e.curve).map(Number);
      const n = pts.length - 1;
      // Step the frame engine by the curve's own steps and compare.
      let t = 0;
      const springs = new Springs({ schedule: () => 0, cancel: () => {}, now: () => t });
      springs.ensure('x', 0);
      springs.animate('x', 1, spec);
      for (let i = 1; i < n; i++) {
        springs.step(e.duration / 1000 / n);
        expect(Math.abs(springs.value('x') - pts[i])).toBeLessThan(0.02);
      }
    }
  });

  it.each([
    ['the default move', SPRING.move],
    ['the short stack-edge follow', SPRING.stackEdge],
    ['the jiggle', SPRING.jiggle]
  ])('%s: max(24, settle × 60) steps to exactly 1, four decimals at most, its settle time in ms', (_, spec) => {
    const e = springEasing(spec);
    const settle = settleTime(spec);
    const pts = samples(e.curve);
    expect(pts.length - 1).toBe(Math.max(24, Math.round(settle * 60)));
    expect(pts[0]).toBe('0');
    expect(pts.at(-1)).toBe('1');
    for (const p of pts) expect(p).toMatch(/^-?\d+(\.\d{0,3}[1-9])?$/);
    expect(e.duration).toBe(Math.round(settle * 1000));
    expect(springEasing({ ...spec })).toBe(e);
  });

  it('a transition lists each property with its duration, curve and delay', () => {
    const a = springEasing({ duration: 0.5, bounce: 0.12 });
    const b = springEasing(SPRING.fadeIn);
    expect(
      springTransition([
        { property: 'transform', spec: { duration: 0.5, bounce: 0.12 }, delay: 90 },
        { property: 'opacity', spec: SPRING.fadeIn }
      ])
    ).toBe(`transform ${a.duration}ms ${a.curve} 90ms, opacity ${b.duration}ms ${b.curve} 0ms`);
  });
});
