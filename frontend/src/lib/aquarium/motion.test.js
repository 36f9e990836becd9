import { describe, it, expect } from 'vitest';
import { planMotion, arrival, speedTowards, jiggleKick } from './motion.js';
import { Springs, SPRING, REDUCED } from './springs.js';
import { restLayout } from './dock.js';

const screen = { width: 1000, height: 800, notch: null, menuBar: 0 };
const shapeOf = (dock) => restLayout(dock, screen).shape;
const left = { kind: 'edge', side: 'left', at: 400 };
const top = { kind: 'edge', side: 'top', at: 500 };
const tl = { kind: 'corner', corner: 'tl' };
const free = (x, y) => ({ x: x - 16, y: y - 16, w: 32, h: 32, r: [16, 16, 16, 16] });
const values = (anims) => Object.fromEntries(Object.entries(anims).map(([k, [v]]) => [k, v]));

describe('meeting a corner', () => {
  it('from the left edge it pushes 10 px past the top wall with rounder corners, and settles once it touches both', () => {
    const t = shapeOf(tl);
    const cur = shapeOf(left);
    const plan = planMotion({ target: t, cur, screen, spec: SPRING.kind, kindChange: true });
    const v = values(plan.anims);
    // Against the left wall already: only the top is pushed past.
    expect(v).toMatchObject({ x: t.x, y: t.y - 10, w: t.w, h: t.h });
    for (const c of ['x', 'y', 'w', 'h']) expect(plan.anims[c][1]).toBe(SPRING.push);
    // The corners are rounder (never sharper than the target), at most min(16, w, h)/2 + 8.
    const cap = Math.min(16, t.w, t.h) / 2 + 8;
    t.r.forEach((r, i) => expect(v[`r${i}`]).toBeCloseTo(Math.max(r, Math.min(cur.r[i] + 8, cap))));
    expect(v.r0).toBeGreaterThan(0);
    expect(plan.pending).toMatchObject({ type: 'corner', walls: ['top', 'left'], rest: { x: 0, y: 0, w: t.w, h: t.h } });
    // On the way, against the left wall only: nothing settles yet.
    expect(arrival(plan.pending, { ...cur, y: 20 }, { x: 0, y: -300, w: 0, h: 0 }, screen)).toBeNull();
    // At the top too: back to the rest values with sharp wall corners, jiggling on the faster axis.
    const got = arrival(plan.pending, { ...t, y: -3 }, { x: 0, y: -600, w: 0, h: 0 }, screen);
    expect(values(got.anims)).toEqual({ x: 0, y: 0, w: t.w, h: t.h, r0: t.r[0], r1: t.r[1], r2: t.r[2], r3: t.r[3] });
    expect(got.anims.x[1]).toBe(SPRING.settle);
    expect(got.jiggle).toEqual({ wall: 'top', amount: -Math.min(0.22, 0.1 + 600 / 5000) });
  });

  it.each([
    ['in the open panel', { rest: false }],
    ['with reduced motion', { reduced: true }],
    ['on a plain move, not a kind change', { kindChange: false }]
  ])('no push %s', (_, opts) => {
    const t = shapeOf(tl);
    const plan = planMotion({ target: t, cur: shapeOf(left), screen, spec: SPRING.move, kindChange: true, ...opts });
    expect(values(plan.anims)).toMatchObject({ x: t.x, y: t.y, w: t.w, h: t.h });
    expect(plan.pending?.type).not.toBe('corner');
  });

  it('a push under way goes on through a change that is not a kind change; already in the corner there is none', () => {
    const t = shapeOf(tl);
    const first = planMotion({ target: t, cur: shapeOf(left), screen, spec: SPRING.kind, kindChange: true });
    const again = planMotion({ target: t, cur: { ...shapeOf(left), y: 100 }, screen, spec: SPRING.move, pending: first.pending });
    expect(values(again.anims).y).toBe(-10);
    const inCorner = planMotion({ target: t, cur: { ...t }, screen, spec: SPRING.kind, kindChange: true });
    expect(inCorner.pending).toBeNull();
    expect(values(inCorner.anims).y).toBe(0);
  });
});

describe('meeting a wall', () => {
  it('from the top edge to the left edge it slides no longer than it is, pushes 10 px into the wall and settles on arrival', () => {
    const t = shapeOf(left);
    // Coming off the top wall at x 100, 38 wide, 30 high.
    const cur = { x: 100, y: 0, w: 38, h: 30, r: [0, 0, 15, 15] };
    const plan = planMotion({ target: t, cur, screen, spec: SPRING.kind, kindChange: true });
    const v = values(plan.anims);
    // Along the wall: its current 30 px, inside the target span.
    expect(v.h).toBe(30);
    expect(v.y).toBe(t.y);
    expect(plan.anims.y[1]).toBe(SPRING.slide);
    // Across: pushed 10 px past the wall.
    expect(v.x).toBe(-10);
    expect(v.w).toBe(t.w);
    expect(plan.anims.x[1]).toBe(SPRING.push);
    // The corners on the wall stay as round as they are until it gets there.
    expect(v.r0).toBe(Math.max(t.r[0], cur.r[0]));
    expect(v.r3).toBe(Math.max(t.r[3], 15));
    expect(plan.pending).toMatchObject({ type: 'slide', wall: 'left', alongSpec: SPRING.arrive });

    expect(arrival(plan.pending, { ...cur, x: 2 }, { x: -400, y: 0, w: 0, h: 0 }, screen)).toBeNull();
    const got = arrival(plan.pending, { ...cur, x: 0.5 }, { x: -400, y: 0, w: 0, h: 0 }, screen);
    expect(values(got.anims)).toMatchObject({ x: t.x, w: t.w, y: t.y, h: t.h });
    expect(got.anims.x[1]).toBe(SPRING.settle);
    expect(got.anims.h[1]).toBe(SPRING.arrive);
    expect(got.jiggle).toEqual({ wall: 'left', amount: -Math.min(0.26, 0.12 + 400 / 5000) });
    // In the open panel there is no jiggle.
    expect(arrival(plan.pending, { ...cur, x: 0.5 }, { x: -400, y: 0, w: 0, h: 0 }, screen, { rest: false }).jiggle).toBeNull();
  });

  it('the along-wall centre stays inside the span it will take', () => {
    const t = shapeOf(left);
    const cur = { x: 300, y: 700, w: 32, h: 32, r: [16, 16, 16, 16] };
    const v = values(planMotion({ target: t, cur, screen, spec: SPRING.kind, kindChange: true }).anims);
    expect(v.h).toBe(32);
    expect(v.y + v.h).toBeCloseTo(t.y + t.h);
  });

  it('at the notch it arrives with the notch spring', () => {
    const notch = { kind: 'notch' };
    const plan = planMotion({ target: shapeOf(notch), cur: free(500, 200), screen, spec: SPRING.kind, kindChange: true, notch: true });
    expect(plan.pending.alongSpec).toBe(SPRING.arriveNotch);
  });

  it('without a kind change it slides without a push, and the along values arrive with the transition itself', () => {
    const t = shapeOf(left);
    const plan = planMotion({ target: t, cur: free(120, 400), screen, spec: SPRING.releaseFree });
    const v = values(plan.anims);
    expect(v.x).toBe(t.x);
    expect(plan.anims.x[1]).toBe(SPRING.releaseFree);
    expect(plan.pending.alongSpec).toBe(SPRING.releaseFree);
    // A second change while that slide goes on, at rest: now it pushes.
    const next = planMotion({ target: t, cur: free(90, 400), screen, spec: SPRING.move, pending: plan.pending });
    expect(values(next.anims).x).toBe(-10);
    expect(next.pending.alongSpec).toBe(SPRING.arrive);
  });

  it('already on its wall, a kind change slides across and arrives along; from a free drop it jiggles', () => {
    const t = shapeOf(left);
    const cur = { x: 0, y: 380, w: 6, h: 20, r: [0, 3, 3, 0] };
    const plan = planMotion({ target: t, cur, screen, spec: SPRING.kind, kindChange: true, fromFree: true });
    expect(plan.anims.x[1]).toBe(SPRING.slide);
    expect(plan.anims.w[1]).toBe(SPRING.slide);
    expect(plan.anims.y[1]).toBe(SPRING.arrive);
    expect(plan.anims.h[1]).toBe(SPRING.arrive);
    expect(plan.pending).toBeNull();
    expect(plan.jiggle).toEqual({ amount: 0.2, wall: 'left' });
    expect(planMotion({ target: t, cur, screen, spec: SPRING.kind, kindChange: true }).jiggle).toBeNull();
  });

  it('with reduced motion every spring of the body is the plain 0.22 s one and nothing is pushed', () => {
    const t = shapeOf(left);
    const plan = planMotion({ target: t, cur: { x: 100, y: 0, w: 38, h: 30, r: [0, 0, 15, 15] }, screen, spec: REDUCED, kindChange: true, reduced: true });
    for (const [, [, spec]] of Object.entries(plan.anims)) expect(spec).toBe(REDUCED);
    expect(values(plan.anims).x).toBe(0);
    const got = arrival(plan.pending, { x: 0, y: 0, w: 30, h: 30 }, { x: -400, y: 0, w: 0, h: 0 }, screen, { reduced: true });
    expect(got.jiggle).toBeNull();
    for (const [, [, spec]] of Object.entries(got.anims)) expect(spec).toBe(REDUCED);
  });

  it('in free space every channel springs straight to its target', () => {
    const t = { ...free(500, 400), walls: { top: false, right: false, bottom: false, left: false } };
    const plan = planMotion({ target: t, cur: shapeOf(top), screen, spec: SPRING.toFree, kindChange: false });
    expect(values(plan.anims)).toMatchObject({ x: t.x, y: t.y, w: 32, h: 32 });
    expect(plan.anims.x[1]).toBe(SPRING.toFree);
    expect(plan.anims.r0[1]).toBe(SPRING.cornerFree);
    expect(plan.pending).toBeNull();
  });
});

describe('speeds and kicks', () => {
  it.each([
    ['left', { x: -300, y: 0, w: 50, h: 0 }, 300],
    ['right', { x: 100, y: 0, w: 200, h: 0 }, 300],
    ['top', { x: 0, y: -80, w: 0, h: 0 }, 80],
    ['bottom', { x: 0, y: 40, w: 0, h: 60 }, 100]
  ])('towards the %s wall the side facing it counts', (wall, v, want) => {
    expect(speedTowards(wall, v)).toBe(want);
  });

  it('a kick of amount × 2π / 0.32 swings the jiggle out about as far as the amount, and back', () => {
    let t = 0;
    const s = new Springs({ schedule: () => 0, cancel: () => {}, now: () => t });
    s.ensure('jg', 0);
    s.kick('jg', jiggleKick(-0.2), SPRING.jiggle);
    let low = 0;
    for (let i = 0; i < 200; i++) {
      s.step(1 / 120);
      low = Math.min(low, s.value('jg'));
    }
    expect(low).toBeLessThan(-0.1);
    expect(low).toBeGreaterThan(-0.3);
    expect(Math.abs(s.value('jg'))).toBeLessThan(0.01);
  });
});

describe('a drop on springs, from the left edge into the top-left corner', () => {
  it('slides up the wall, pushes past the top, touches both walls before its wall corners sharpen, and jiggles once', () => {
    let now = 0;
    const s = new Springs({ schedule: () => 0, cancel: () => {}, now: () => now });
    const start = shapeOf(left);
    for (const c of ['x', 'y', 'w', 'h']) s.ensure(c, start[c]);
    start.r.forEach((r, i) => s.ensure(`r${i}`, r));
    s.ensure('jg', 0);
    const read = () => ({ x: s.value('x'), y: s.value('y'), w: s.value('w'), h: s.value('h'), r: [0, 1, 2, 3].map((i) => s.value(`r${i}`)) });
    const target = shapeOf(tl);
    const plan = planMotion({ target, cur: read(), screen, spec: SPRING.kind, kindChange: true });
    for (const [k, [v, spec]] of Object.entries(plan.anims)) s.animate(k, v, spec);
    let pending = plan.pending;
    let jiggles = 0;
    let minY = Infinity;
    let maxX = 0;
    let sharpBeforeBoth = false;
    for (let f = 0; f < 240; f++) {
      s.step(1 / 60);
      const cur = read();
      minY = Math.min(minY, cur.y);
      maxX = Math.max(maxX, cur.x);
      if (pending && cur.r[0] < 0.5 && !(cur.y <= 0.9 && cur.x <= 0.9)) sharpBeforeBoth = true;
      const got = pending && arrival(pending, cur, { x: s.velocity('x'), y: s.velocity('y'), w: s.velocity('w'), h: s.velocity('h') }, screen);
      if (got) {
        pending = null;
        for (const [k, [v, spec]] of Object.entries(got.anims)) s.animate(k, v, spec);
        if (got.jiggle) {
          jiggles++;
          s.kick('jg', jiggleKick(got.jiggle.amount), SPRING.jiggle);
        }
      }
    }
    expect(maxX).toBeLessThanOrEqual(0.9);
    expect(minY).toBeLessThan(-3);
    expect(minY).toBeGreaterThanOrEqual(-10.5);
    expect(sharpBeforeBoth).toBe(false);
    expect(jiggles).toBe(1);
    const end = read();
    for (const c of ['x', 'y', 'w', 'h']) expect(end[c]).toBeCloseTo(target[c], 1);
    end.r.forEach((r, i) => expect(r).toBeCloseTo(target.r[i], 1));
  });
});
