import { describe, it, expect } from 'vitest';
import {
  shapePath,
  restLayout,
  openLayout,
  snapDock,
  clampDock,
  parseSavedDock,
  remapDock,
  dockForPosition,
  clampStackShare,
  watchZone,
  nearnessOf,
  pullOf,
  positionName,
  tipSide,
  screenReference
} from './dock.js';

const screen = { width: 1000, height: 800, notch: null, menuBar: 0 };
const notched = { width: 1000, height: 800, notch: { x: 400, width: 200, height: 37 }, menuBar: 37 };
const walls = (o = {}) => ({ top: false, right: false, bottom: false, left: false, ...o });
const zero = [0, 0, 0, 0, 0, 0, 0, 0];

// The points a path visits, in order (the end point of each step).
function points(d) {
  const out = [];
  for (const m of d.matchAll(/([MLA])([^MLAZ]*)/g)) {
    const n = m[2].trim().split(/\s+/).map(Number);
    out.push([n[n.length - 2], n[n.length - 1]]);
  }
  return out;
}

describe('outline', () => {
  it('draws a plain rectangle clockwise from the middle of its left side', () => {
    expect(shapePath({ x: 10, y: 20, w: 100, h: 40, r: [0, 0, 0, 0], walls: walls(), ears: zero })).toBe(
      'M10 40L10 20L110 20L110 60L10 60Z'
    );
  });

  it('rounds free corners with convex arcs, clamps radii to half the shorter side and writes tiny arcs as lines', () => {
    const d = shapePath({ x: 0, y: 0, w: 32, h: 32, r: [16, 40, 0.005, 16], walls: walls(), ears: zero });
    expect(d).toBe('M0 16L0 16A16 16 0 0 1 16 0L16 0A16 16 0 0 1 32 16L32 32L16 32A16 16 0 0 1 0 16Z');
  });

  it('flares ears out along the wall a bar hangs from, beyond its ends', () => {
    // A bar on the top wall with sharp corners there and ears of 9.
    const shape = { x: 100, y: 0, w: 38, h: 30, r: [0, 0, 15, 15], walls: walls({ top: true }), ears: [9, 9, 0, 0, 0, 0, 0, 0] };
    const d = shapePath(shape);
    const p = points(d);
    // Up the left side to 9 below the wall, a concave arc out to 9 left of the bar on the wall…
    expect(d.startsWith('M100 15L100 9A9 9 0 0 0 91 0')).toBe(true);
    // …and the same mirrored at the right end: on the wall 9 right of the bar, then down its right side.
    expect(d).toContain('L147 0A9 9 0 0 0 138 9');
    // The inner corners stay convex.
    expect(d).toContain('A15 15 0 0 1 123 30');
    expect(Math.min(...p.map((q) => q[0]))).toBe(91);
    expect(Math.max(...p.map((q) => q[0]))).toBe(147);
  });

  it('joins a rounded corner to its wall with a convex and a concave arc that meet tangentially', () => {
    // An opened panel against the top wall: radius 22, ears 11.
    const d = shapePath({ x: 100, y: 0, w: 200, h: 100, r: [22, 22, 22, 22], walls: walls({ top: true }), ears: [11, 11, 0, 0, 0, 0, 0, 0] });
    const s = 22 - 2 * Math.sqrt(22 * 11);
    const m = d.match(/^M100 50L100 22A22 22 0 0 1 ([-\d.]+) ([-\d.]+)A11 11 0 0 0 ([-\d.]+) 0/);
    expect(m).not.toBeNull();
    const [tx, ty, ex] = m.slice(1).map(Number);
    expect(ex).toBeCloseTo(100 + s, 2);
    // The tangent point lies on both circles.
    expect(Math.hypot(tx - 122, ty - 22)).toBeCloseTo(22, 1);
    expect(Math.hypot(tx - (100 + s), ty - 11)).toBeCloseTo(11, 1);
  });
});

describe('layouts at rest', () => {
  it.each([
    ['top edge in the middle', { kind: 'edge', side: 'top', at: 500 }, 'rest', { x: 481, y: 0, w: 38, h: 30 }, { x: 500, y: 15 }],
    ['top edge near the right end extends left', { kind: 'edge', side: 'top', at: 900 }, 'menu', { x: 827, y: 0, w: 92, h: 30 }, { x: 900, y: 15 }],
    ['left edge low extends up', { kind: 'edge', side: 'left', at: 500 }, 'active', { x: 0, y: 449, w: 30, h: 70 }, { x: 15, y: 500 }],
    ['right edge near the top extends down', { kind: 'edge', side: 'right', at: 100 }, 'rest', { x: 970, y: 81, w: 30, h: 38 }, { x: 985, y: 100 }],
    ['bottom-right corner', { kind: 'corner', corner: 'br' }, 'rest', { x: 958, y: 758, w: 42, h: 42 }, { x: 980, y: 780 }],
    ['top-left corner with its buttons', { kind: 'corner', corner: 'tl' }, 'menu', { x: 0, y: 0, w: 98, h: 42 }, { x: 20, y: 20 }],
    ['a free drop low on the screen extends up', { kind: 'free', x: 300, y: 400 }, 'active', { x: 284, y: 352, w: 32, h: 64 }, { x: 300, y: 400 }],
    ['a free drop near the top extends down', { kind: 'free', x: 300, y: 100 }, 'rest', { x: 284, y: 84, w: 32, h: 32 }, { x: 300, y: 100 }]
  ])('%s', (_, dock, state, box, quib) => {
    const l = restLayout(dock, screen, state);
    expect({ x: l.shape.x, y: l.shape.y, w: l.shape.w, h: l.shape.h }).toEqual(box);
    expect(l.quib).toEqual(quib);
  });

  it('a corner touches both walls, rounds its inner corner and has ears where it leaves them', () => {
    const l = restLayout({ kind: 'corner', corner: 'tr' }, screen);
    expect(l.shape.walls).toEqual(walls({ top: true, right: true }));
    expect(l.shape.r).toEqual([0, 0, 0, 21]);
    expect(l.shape.ears).toEqual([9, 0, 0, 9, 0, 0, 0, 0]);
    expect(l.dir).toEqual({ x: -1, y: 0 });
  });

  it('the notch dock spans the notch and a wing each side, with a virtual notch on a screen without one', () => {
    const l = restLayout({ kind: 'notch' }, notched);
    expect(l.shape).toMatchObject({ x: 370, y: 0, w: 260, h: 37, r: [0, 0, 11, 11] });
    expect(l.quib).toEqual({ x: 386, y: 18.5 });
    expect(l.slot).toEqual({ x: 615, y: 18.5 });
    const v = restLayout({ kind: 'notch' }, screen);
    expect(v.shape).toMatchObject({ x: 380, w: 240, h: 24 });
  });

  it('the slot sits beyond the rest-size part of an edge bar', () => {
    expect(restLayout({ kind: 'edge', side: 'top', at: 500 }, screen, 'rest').slot).toEqual({ x: 518, y: 15 });
    expect(restLayout({ kind: 'edge', side: 'top', at: 500 }, screen, 'menu').slot).toEqual({ x: 545, y: 15 });
  });
});

describe('opened layouts', () => {
  it('a top edge opens below itself, centred and kept 10 px inside the screen', () => {
    const o = openLayout({ kind: 'edge', side: 'top', at: 20 }, screen, 344, 100, 6);
    expect(o.shape).toMatchObject({ x: 10, y: 0, w: 356, h: 112 });
    expect(o.stack).toBe('down');
    expect(o.stackEdge).toBe(112);
    expect(o.content).toEqual({ x: 16, y: 6, w: 344, h: 100 });
    expect(o.shape.ears).toEqual([11, 11, 0, 0, 0, 0, 0, 0]);
  });

  it('a bottom corner opens in its corner and stacks upwards', () => {
    const o = openLayout({ kind: 'corner', corner: 'bl' }, screen, 344, 100, 6);
    expect(o.shape).toMatchObject({ x: 0, y: 688, w: 356, h: 112 });
    expect(o.stack).toBe('up');
    expect(o.stackEdge).toBe(688);
  });

  it('a free drop stacks down near the top and up low on the screen, unless a direction is forced', () => {
    expect(openLayout({ kind: 'free', x: 500, y: 100 }, screen, 344, 60, 6).stack).toBe('down');
    expect(openLayout({ kind: 'free', x: 500, y: 600 }, screen, 344, 60, 6).stack).toBe('up');
    expect(openLayout({ kind: 'free', x: 500, y: 600 }, screen, 344, 60, 6, 'down').stack).toBe('down');
  });
});

describe('snapping a released drag', () => {
  it.each([
    ['30 px from the left and 40 from the top: the top-left corner', { x: 30, y: 40 }, null, { kind: 'corner', corner: 'tl' }],
    ['30 px from the left only: the left edge at the pointer', { x: 30, y: 400 }, null, { kind: 'edge', side: 'left', at: 400 }],
    ['near the bottom right: that corner', { x: 960, y: 770 }, null, { kind: 'corner', corner: 'br' }],
    ['in the middle: free', { x: 500, y: 300 }, null, { kind: 'free', x: 500, y: 300 }],
    ['a top dock held 50 px down slides along the top', { x: 700, y: 50 }, { kind: 'edge', side: 'top', at: 500 }, { kind: 'edge', side: 'top', at: 700 }],
    ['a top dock pulled 70 px down floats', { x: 700, y: 70 }, { kind: 'edge', side: 'top', at: 500 }, { kind: 'free', x: 700, y: 70 }],
    ['a top dock dragged near the corner becomes the corner', { x: 60, y: 30 }, { kind: 'edge', side: 'top', at: 500 }, { kind: 'corner', corner: 'tl' }],
    ['a corner holds on within 64 px of both walls', { x: 60, y: 60 }, { kind: 'corner', corner: 'tl' }, { kind: 'corner', corner: 'tl' }],
    ['ties go to the left wall', { x: 20, y: 400 }, null, { kind: 'edge', side: 'left', at: 400 }]
  ])('%s', (_, p, current, want) => {
    expect(snapDock(p, screen, current)).toEqual(want);
  });

  it('snaps to the notch of a screen that has one, and holds on to it', () => {
    expect(snapDock({ x: 450, y: 30 }, notched, null)).toEqual({ kind: 'notch' });
    expect(snapDock({ x: 350, y: 80 }, notched, { kind: 'notch' })).toEqual({ kind: 'notch' });
    expect(snapDock({ x: 450, y: 30 }, screen, null)).toEqual({ kind: 'edge', side: 'top', at: 450 });
  });
});

describe('saved docks', () => {
  it.each([
    ['an edge', { kind: 'edge', side: 'left', at: 500, ref: { width: 1000, height: 1000 } }, { kind: 'edge', side: 'left', at: 500 }],
    ['a corner', { kind: 'corner', corner: 'bl', hidden: true }, { kind: 'corner', corner: 'bl' }],
    ['the notch', { kind: 'notch' }, { kind: 'notch' }],
    ['a free drop', { kind: 'free', x: 10, y: 20 }, { kind: 'free', x: 10, y: 20 }],
    ['an unknown side', { kind: 'edge', side: 'middle', at: 3 }, null],
    ['an unknown corner', { kind: 'corner', corner: 'xx' }, null],
    ['another kind', { kind: 'bubble' }, null],
    ['not a record', 'edge', null]
  ])('%s', (_, saved, dock) => {
    expect(parseSavedDock(saved).dock).toEqual(dock);
  });

  it('a reference without a positive size is not used', () => {
    expect(parseSavedDock({ kind: 'notch', ref: { width: 0, height: 10 } }).ref).toBeNull();
    expect(parseSavedDock({ kind: 'notch', ref: { width: 10, height: 10, notch: true } }).ref).toEqual({ width: 10, height: 10, notch: true });
  });

  it('an edge dock on the left at 500 of a 1000-high screen shows at 750 on a 1500-high screen', () => {
    const tall = { width: 1000, height: 1500, notch: null, menuBar: 0 };
    expect(remapDock({ kind: 'edge', side: 'left', at: 500 }, { width: 1000, height: 1000, notch: false }, tall)).toEqual({ kind: 'edge', side: 'left', at: 750 });
  });

  it('a top-edge dock near a notch the old screen lacked becomes the notch; without a reference a dock is only clamped', () => {
    expect(remapDock({ kind: 'edge', side: 'top', at: 480 }, screenReference(screen), notched)).toEqual({ kind: 'notch' });
    expect(remapDock({ kind: 'free', x: 2, y: 2000 }, null, screen)).toEqual({ kind: 'free', x: 24, y: 776 });
    expect(remapDock({ kind: 'free', x: 500, y: 400 }, { width: 500, height: 400, notch: false }, screen)).toEqual({ kind: 'free', x: 976, y: 776 });
  });

  it('no dock is the notch or the middle of the top edge; a notch dock without a notch is the top edge', () => {
    expect(clampDock(null, screen)).toEqual({ kind: 'edge', side: 'top', at: 500 });
    expect(clampDock(null, notched)).toEqual({ kind: 'notch' });
    expect(clampDock({ kind: 'notch' }, screen)).toEqual({ kind: 'edge', side: 'top', at: 500 });
    expect(clampDock({ kind: 'edge', side: 'bottom', at: 2000 }, screen)).toEqual({ kind: 'edge', side: 'bottom', at: 1000 });
  });

  it.each([
    [0.5, 0.5],
    [0.1, 1 / 3],
    [0.9, 1 / 3],
    ['0.5', 1 / 3],
    [NaN, 1 / 3]
  ])('stack share %s becomes %s', (v, want) => {
    expect(clampStackShare(v)).toBe(want);
  });

  it.each([
    ['top', screen, { kind: 'edge', side: 'top', at: 500 }],
    ['top', notched, { kind: 'notch' }],
    ['left', screen, { kind: 'edge', side: 'left', at: 400 }],
    ['bottom-right', screen, { kind: 'corner', corner: 'br' }],
    ['middle', screen, null]
  ])('the position %s', (name, s, want) => {
    expect(dockForPosition(name, s)).toEqual(want);
  });
});

describe('the drop and the pointer', () => {
  it('watch zones: an edge strip, a corner square, around the notch, none when free', () => {
    expect(watchZone({ kind: 'edge', side: 'bottom', at: 300 }, screen)).toEqual({ x: 225, y: 774, w: 150, h: 26 });
    expect(watchZone({ kind: 'corner', corner: 'tr' }, screen)).toEqual({ x: 930, y: 0, w: 70, h: 70 });
    expect(watchZone({ kind: 'notch' }, notched)).toEqual({ x: 350, y: 0, w: 300, h: 55 });
    expect(watchZone({ kind: 'free', x: 1, y: 1 }, screen)).toBeNull();
  });

  it('nearness falls from 1 at the wall to 0 at 26 px', () => {
    const d = { kind: 'edge', side: 'left', at: 400 };
    expect(nearnessOf(d, screen, { x: 0, y: 400 })).toBe(1);
    expect(nearnessOf(d, screen, { x: 13, y: 400 })).toBe(0.5);
    expect(nearnessOf(d, screen, { x: 40, y: 400 })).toBe(0);
  });

  it('a docked drag pulls by how far the pointer is past its line', () => {
    expect(pullOf({ kind: 'edge', side: 'top', at: 500 }, screen, { x: 500, y: 55 })).toBe(40);
    expect(pullOf({ kind: 'edge', side: 'right', at: 500 }, screen, { x: 985, y: 500 })).toBe(0);
    expect(pullOf({ kind: 'free', x: 1, y: 1 }, screen, { x: 500, y: 55 })).toBe(0);
  });

  it('names positions and points tips away from the dock', () => {
    expect(positionName({ kind: 'edge', side: 'left', at: 1 })).toBe('edge-left');
    expect(positionName({ kind: 'corner', corner: 'tl' })).toBe('corner-tl');
    expect(positionName({ kind: 'free', x: 1, y: 1 })).toBe('free');
    expect(tipSide({ kind: 'edge', side: 'left' })).toBe('right');
    expect(tipSide({ kind: 'edge', side: 'right' })).toBe('left');
    expect(tipSide({ kind: 'corner', corner: 'bl' })).toBe('above');
    expect(tipSide({ kind: 'edge', side: 'top' })).toBe('below');
  });
});
