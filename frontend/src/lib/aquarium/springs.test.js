import { describe, it, expect } from 'vitest';
import { Springs, springConstants, SPRING } from './springs.js';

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
