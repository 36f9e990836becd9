import { describe, it, expect } from 'vitest';
import { createDropMotion, vanished } from './drop_motion.js';
import { dropTarget } from './target.js';
import { SPRING } from './springs.js';

const screen = { display: '1', width: 1000, height: 800, notch: null, menuBar: 0 };
const top = { kind: 'edge', side: 'top', at: 500 };
const left = { kind: 'edge', side: 'left', at: 400 };
const box = (s) => ({ x: s.x, y: s.y, w: s.w, h: s.h });

// A page with the state the drop follows, a clock and a frame queue the
// test steps by hand.
function harness(state = {}) {
  let t = 0;
  const queue = [];
  const s = { screen, dock: top, open: false, reduced: false, bubble: null, stackEdge: null, ...state };
  const page = {
    frames: [],
    done: [],
    placed: null,
    inputs: () => ({ dock: s.dock, screen: s.screen, mode: s.open ? 'compose' : 'rest', hidden: false, dragging: false, glyph: null, shapeState: 'rest' }),
    screen: () => s.screen,
    dock: () => s.dock,
    open: () => s.open,
    reduced: () => s.reduced,
    bubble: () => s.bubble,
    stackEdge: () => s.stackEdge,
    placed: (p) => (page.placed = p),
    drawn: (f) => page.frames.push(f),
    frameDone: (settled) => page.done.push(settled)
  };
  const drop = createDropMotion(page, { schedule: (fn) => queue.push(fn), cancel: () => {}, now: () => t });
  const run = (max = 2000) => {
    let n = 0;
    while (queue.length && n++ < max) {
      t += 16;
      queue.shift()();
    }
    return n;
  };
  return { drop, page, s, run, last: () => page.frames.at(-1) };
}

describe('the drop on its springs', () => {
  it('is drawn at its first target at once, without waiting for frames', () => {
    const { drop, last } = harness();
    drop.apply();
    const want = dropTarget({ dock: top, screen, mode: 'rest', shapeState: 'rest', form: 'wall' });
    expect(box(last())).toEqual(box(want.shape));
    expect(last().r).toEqual(want.shape.r);
    expect(drop.hasTarget()).toBe(true);
  });

  it('springs to a new place frame by frame and reports the last frame as settled', () => {
    const { drop, page, s, run, last } = harness();
    drop.apply();
    const from = box(last());
    s.dock = left;
    drop.apply();
    const want = box(dropTarget({ dock: left, screen, mode: 'rest', shapeState: 'rest' }).shape);
    // Asked to move, it is still where it was until a frame has run.
    expect(box(last())).toEqual(from);
    expect(run()).toBeGreaterThan(5);
    for (const k of ['x', 'y', 'w', 'h']) expect(last()[k]).toBeCloseTo(want[k], 1);
    expect(page.done.at(-1)).toBe(true);
    expect(page.done.slice(0, -1)).toContain(false);
  });

  it('holds still while it departs, and comes back to its target when nothing moved', async () => {
    const { drop, s, run, last } = harness();
    drop.apply();
    const home = box(last());
    const away = drop.depart(900);
    run();
    await away;
    expect(last().w).toBeCloseTo(0, 1);
    expect(last().x).toBeCloseTo(home.x + home.w / 2, 1);
    // A state change meanwhile moves nothing.
    s.dock = left;
    drop.apply();
    expect(run()).toBe(0);
    s.dock = top;
    drop.arrive(false);
    run();
    for (const k of ['x', 'y', 'w', 'h']) expect(last()[k]).toBeCloseTo(home[k], 1);
  });

  it('on a new display grows in at its place there', () => {
    const { drop, s, run, last } = harness();
    drop.apply();
    s.screen = { ...screen, display: '2' };
    s.dock = left;
    drop.apply();
    const want = box(dropTarget({ dock: left, screen, mode: 'rest', shapeState: 'rest' }).shape);
    // It starts as nothing at the middle of its new place.
    expect(last().w).toBe(0);
    expect(last().x).toBeCloseTo(want.x + want.w / 2);
    run();
    for (const k of ['x', 'y', 'w', 'h']) expect(last()[k]).toBeCloseTo(want[k], 1);
  });

  it('opened, says where its stack hangs, and the stack edge keeps to its top when asked to at once', () => {
    const { drop, page, s, run, last } = harness();
    drop.apply();
    s.open = true;
    drop.next(SPRING.open);
    drop.apply();
    expect(page.placed).toMatchObject({ grows: expect.stringMatching(/^(up|down)$/) });
    s.stackEdge = { grows: 'up', instant: true };
    run();
    expect(last().se).toBeCloseTo(last().y, 2);
  });

  it('dragged into a corner, jiggles once against its walls on arriving, and the frames say against which', () => {
    const { drop, page, s, run, last } = harness();
    drop.apply();
    s.dock = { kind: 'corner', corner: 'tl' };
    drop.next(SPRING.kind);
    drop.apply();
    run();
    const shaking = page.frames.filter((f) => Math.abs(f.jg) > 0.01);
    expect(shaking.length).toBeGreaterThan(0);
    expect(shaking.every((f) => ['top', 'right', 'bottom', 'left'].includes(f.jiggleWall))).toBe(true);
    expect(last().jg).toBe(0);
    // It ends square in its corner.
    expect(box(last())).toEqual(box(dropTarget({ dock: s.dock, screen, mode: 'rest', shapeState: 'rest' }).shape));
  });

  it('with reduced motion takes the short plain spring for every move', () => {
    const frames = (reduced) => {
      const { drop, s, run } = harness({ reduced });
      drop.apply();
      s.dock = left;
      drop.next(SPRING.kind);
      drop.apply();
      return run();
    };
    expect(frames(true)).toBeLessThan(frames(false));
  });
});

describe('a vanished target', () => {
  it('is nothing at the middle of the shape, its quib and bubble unseen', () => {
    const t = { shape: { x: 10, y: 20, w: 40, h: 60, r: [1, 2, 3, 4] }, quib: { x: 5, y: 5, s: 1, o: 1 }, float: { cx: 1, cy: 2, w: 30, h: 30, o: 1 } };
    const v = vanished(t);
    expect(box(v.shape)).toEqual({ x: 30, y: 50, w: 0, h: 0 });
    expect(v.shape.r).toEqual([1, 2, 3, 4]);
    expect(v.quib).toEqual({ x: 5, y: 5, s: 0.6, o: 0 });
    expect(v.float).toEqual({ cx: 1, cy: 2, w: 0, h: 0, o: 0 });
    expect(vanished({ ...t, float: null }).float).toBeNull();
  });
});
