import { describe, it, expect } from 'vitest';
import { nearestWall, leanToWall, wallBlob, bubbleBody, speedStretch, wallShade, drawnBubble } from './float.js';
import { dropTarget } from './target.js';

const screen = { width: 1000, height: 800, notch: null, menuBar: 0 };
const bubbleAt = (cx, cy) => ({ cx, cy, w: 32, h: 32, o: 1 });

describe('a free bubble near a wall', () => {
  it.each([
    // centre, side, gap (from the bubble's edge), t
    ['far from every side', [500, 300], 'top', 284, 0],
    ['84 px from the left: not yet', [100, 400], 'left', 84, 0],
    ['55 px from the left: half way', [71, 400], 'left', 55, 0.5],
    ['26 px from the left: as near as it gets', [42, 400], 'left', 26, 1],
    ['on the right', [950, 400], 'right', 34, 50 / 58],
    ['under the top', [500, 60], 'top', 44, 40 / 58],
    ['over the bottom', [500, 770], 'bottom', 14, 1],
    ['a tie goes to the left', [60, 60], 'left', 44, 40 / 58]
  ])('%s', (_, [cx, cy], side, gap, t) => {
    const n = nearestWall(bubbleAt(cx, cy), screen);
    expect(n.side).toBe(side);
    expect(n.gap).toBeCloseTo(gap);
    expect(n.t).toBeCloseTo(t);
  });

  it.each([
    ['left', [42, 400], { cx: 37, cy: 400, w: 42, h: 29 }],
    ['right', [958, 400], { cx: 963, cy: 400, w: 42, h: 29 }],
    ['top', [500, 42], { cx: 500, cy: 37, w: 29, h: 42 }],
    ['bottom', [500, 758], { cx: 500, cy: 763, w: 29, h: 42 }]
  ])('leans to the %s wall: longer across it, narrower along it, moved towards it', (_, [cx, cy], want) => {
    const b = bubbleAt(cx, cy);
    expect(leanToWall(b, nearestWall(b, screen))).toEqual({ ...want, o: 1 });
  });

  it('does not lean when no wall is near', () => {
    const b = bubbleAt(500, 400);
    expect(leanToWall(b, nearestWall(b, screen))).toEqual(b);
  });

  it.each([
    // side, centre, rectangle, inner radii (tl, tr, br, bl), ears on the wall
    ['left', [60, 400], { x: 0, y: 400 - 16 * (0.6 + 0.6 * (40 / 58)), w: 44 * 0.5 * (40 / 58) ** 2, h: 32 * (0.6 + 0.6 * (40 / 58)) }, [1, 2], [6, 7]],
    ['bottom', [500, 750], { x: 500 - 16 * (0.6 + 0.6 * (50 / 58)), y: 800 - 34 * 0.5 * (50 / 58) ** 2, w: 32 * (0.6 + 0.6 * (50 / 58)), h: 34 * 0.5 * (50 / 58) ** 2 }, [0, 1], [4, 5]]
  ])('the %s wall puts out a blob towards it, centred on it, flaring into the wall', (side, [cx, cy], rect, inner, earIdx) => {
    const b = bubbleAt(cx, cy);
    const near = nearestWall(b, screen);
    const blob = wallBlob(b, screen, near);
    for (const k of ['x', 'y', 'w', 'h']) expect(blob[k]).toBeCloseTo(rect[k]);
    expect(blob.walls).toEqual({ top: false, right: false, bottom: false, left: false, [side]: true });
    const thick = Math.min(blob.w, blob.h);
    blob.r.forEach((r, i) => expect(r).toBeCloseTo(inner.includes(i) ? Math.min(thick / 2, 8) : 0));
    blob.ears.forEach((e, i) => expect(e).toBeCloseTo(earIdx.includes(i) ? 6 * near.t : 0));
  });

  it('far from the walls the blob has no thickness and no ears, and its corners stay within 8', () => {
    const b = bubbleAt(200, 400);
    const far = wallBlob(b, screen, nearestWall(b, screen));
    expect(far).toMatchObject({ x: 0, w: 0 });
    expect(far.ears.every((e) => e === 0)).toBe(true);
    // Deep against the wall with a wide gap the corners are capped.
    const wide = wallBlob({ cx: 500, cy: 400, w: 32, h: 32 }, screen, { side: 'left', gap: 80, t: 1 });
    expect(wide.w).toBe(40);
    expect(wide.r).toEqual([0, 8, 8, 0]);
  });

  it('the bubble alone is a circle of its size', () => {
    expect(bubbleBody({ cx: 100, cy: 200, w: 32, h: 64 })).toMatchObject({ x: 84, y: 168, w: 32, h: 64, r: [16, 16, 16, 16] });
  });
});

describe('a moving bubble', () => {
  it.each([
    ['still', [0, 0], { w: 32, h: 32 }],
    ['sideways at 260 px/s', [260, 0], { w: 32 * 1.1, h: 32 * (1 - 0.06) }],
    ['upwards very fast: capped', [0, -90000], { w: 32 * (1 - 0.6 * 0.16), h: 32 * 1.16 }],
    ['diagonally at 260 px/s', [260, 260], { w: 32 * (1 + 0.1 - 0.06), h: 32 * (1 + 0.1 - 0.06) }]
  ])('%s', (_, [vx, vy], want) => {
    const got = speedStretch(32, 32, vx, vy);
    expect(got.w).toBeCloseTo(want.w);
    expect(got.h).toBeCloseTo(want.h);
  });

  it.each([
    [0, 0],
    [0.25, 0.9 * 0.125],
    [1, 0.9],
    [2, 0.9]
  ])('near a wall by %s it takes on black at %s', (t, a) => {
    expect(wallShade(t)).toBeCloseTo(a);
  });
});

describe('the bubble as it is drawn', () => {
  const screen = { width: 1920, height: 1080 };
  // Dragged sideways at 260 px/s, 30 px from the left wall.
  const frame = { gx: 46, gy: 500, gw: 32, gh: 32, gvx: 260, gvy: 0, go: 1.4 };
  const stretched = speedStretch(32, 32, 260, 0);
  const shade = wallShade(nearestWall({ cx: 46, cy: 500, w: 32, h: 32 }, screen).t);

  it.each([
    ['dragged', { reduced: false, dragging: true }, { ...stretched, shade }],
    ['thrown', { reduced: false, dragging: false }, { ...stretched, shade: 0 }],
    ['with reduced motion', { reduced: true, dragging: true }, { w: 32, h: 32, shade: 0 }]
  ])('%s', (_, how, want) => {
    expect(shade).toBeGreaterThan(0);
    expect(drawnBubble(frame, screen, how)).toEqual({
      x: 46 - want.w / 2, y: 500 - want.h / 2, w: want.w, h: want.h, o: 1, shade: want.shade
    });
  });

  it.each([
    ['no frame', null, screen],
    ['no screen', frame, null],
    ['faded out', { ...frame, go: 0.01 }, screen],
    ['no size', { ...frame, gw: 0.5 }, screen],
    ['no opacity yet', { ...frame, go: undefined }, screen]
  ])('none with %s', (_, f, s) => {
    expect(drawnBubble(f, s, { reduced: false, dragging: true })).toBeNull();
  });
});

describe('the free drop target', () => {
  const dock = { kind: 'free', x: 60, y: 400 };

  it('at rest it is glass only; dragged near a wall the body is the wall blob, drawn', () => {
    const rest = dropTarget({ dock, screen });
    expect(rest.ink).toBe(0);
    expect(rest.shape.walls.left).toBe(false);
    expect(rest.float).toEqual({ cx: 60, cy: 400, w: 32, h: 32, o: 1 });
    const dragged = dropTarget({ dock, screen, dragging: true, form: 'wall' });
    expect(dragged.ink).toBe(1);
    expect(dragged.shape.walls.left).toBe(true);
    expect(dragged.shape.x).toBe(0);
    expect(dragged.shape.w).toBeGreaterThan(5);
    expect(dragged.float.w).toBeGreaterThan(32);
    expect(dragged.float.cx).toBeLessThan(60);
  });

  it('released, the blob sinks back into its wall; a bubble in the open has no blob at all', () => {
    const released = dropTarget({ dock, screen, form: 'wall' });
    expect(released.ink).toBe(1);
    expect(released.shape).toMatchObject({ x: 0, w: 0 });
    expect(released.float).toEqual({ cx: 60, cy: 400, w: 32, h: 32, o: 1 });
    const open = dropTarget({ dock: { kind: 'free', x: 200, y: 400 }, screen, dragging: true, form: 'wall' });
    expect(open.shape).toMatchObject({ x: 0, w: 0 });
    expect(open.float).toEqual({ cx: 200, cy: 400, w: 32, h: 32, o: 1 });
  });
});
