import { describe, it, expect } from 'vitest';
import { readHidden, dockRecord, catchArea, menuItems, hitRects, glassItems, sameGlass } from './drop.js';
import { hiddenTarget, dropTarget, touched, soleWall, jiggleTransform, jiggledPoint, toEdge } from './target.js';
import { parseSavedDock, screenReference } from './dock.js';

const screen = { width: 1000, height: 800, notch: null, menuBar: 0 };
const top = { kind: 'edge', side: 'top', at: 500 };
const box = (s) => ({ x: s.x, y: s.y, w: s.w, h: s.h });

describe('the saved dock', () => {
  it('keeps the dock, its screen, whether it is hidden and until when, and reads back so', () => {
    const rec = dockRecord({ kind: 'corner', corner: 'br' }, { hidden: true, hiddenUntil: 5000, ref: screenReference(screen) });
    expect(rec).toEqual({ kind: 'corner', corner: 'br', hidden: true, stackShare: 1 / 3, hiddenUntil: 5000, ref: { width: 1000, height: 800, notch: false } });
    const back = JSON.parse(JSON.stringify(rec));
    expect(parseSavedDock(back)).toEqual({ dock: { kind: 'corner', corner: 'br' }, ref: { width: 1000, height: 800, notch: false } });
    expect(readHidden(back)).toEqual({ hidden: true, hiddenUntil: 5000 });
    expect(readHidden(dockRecord(top, { hidden: false, hiddenUntil: 5000 }))).toEqual({ hidden: false, hiddenUntil: null });
    expect(readHidden({ hidden: true, hiddenUntil: 'soon' })).toEqual({ hidden: true, hiddenUntil: null });
    expect(readHidden(null)).toEqual({ hidden: false, hiddenUntil: null });
  });
});

describe('the hidden drop', () => {
  it.each([
    ['far away: nothing shows', {}, { w: 22, h: 0 }],
    ['the pointer at the edge of the watch zone', { near: true, nearness: 0 }, { w: 30, h: 6 }],
    ['the pointer on the wall', { near: true, nearness: 1 }, { w: 40, h: 13 }],
    ['the pointer on the sliver', { near: true, nearness: 1, hover: true }, { w: 44, h: 15 }],
    ['notes waiting, the pointer far', { unread: true }, { w: 30, h: 10 }]
  ])('in its wall, %s', (_, state, size) => {
    const t = hiddenTarget(top, screen, state);
    expect({ w: t.shape.w, h: t.shape.h }).toEqual(size);
    expect(t.shape.y).toBe(0);
    expect(t.shape.x + t.shape.w / 2).toBeCloseTo(500);
    // The quib image waits just off the screen, small and unseen.
    expect(t.quib).toMatchObject({ y: -14.838095238095239, s: 0.6, o: 0 });
  });

  it('a hidden corner is a square of 14, 20 while hovered, in its corner', () => {
    expect(box(hiddenTarget({ kind: 'corner', corner: 'br' }, screen, { near: true }).shape)).toEqual({ x: 986, y: 786, w: 14, h: 14 });
    expect(box(hiddenTarget({ kind: 'corner', corner: 'br' }, screen, { near: true, hover: true }).shape)).toEqual({ x: 980, y: 780, w: 20, h: 20 });
  });

  it('takes the mouse 10 px around its sliver inside the screen', () => {
    expect(catchArea(hiddenTarget(top, screen).shape, screen)).toEqual({ x: 479, y: 0, w: 42, h: 10 });
  });

  it('a free drop hides into its nearest wall, at its place along it', () => {
    expect(toEdge({ kind: 'free', x: 900, y: 300 }, screen)).toEqual({ kind: 'edge', side: 'right', at: 300 });
    expect(toEdge(top, screen)).toBe(top);
  });

  it('a glyph other than unread keeps a hidden drop at its normal size', () => {
    const t = dropTarget({ dock: top, screen, hidden: true, glyph: 'working', shapeState: 'active' });
    expect(box(t.shape)).toEqual({ x: 481, y: 0, w: 70, h: 30 });
  });
});

describe('the drop at rest and dragged', () => {
  it('a free drop is a bubble of glass only; hovered, the quib grows', () => {
    const t = dropTarget({ dock: { kind: 'free', x: 400, y: 300 }, screen, hover: true });
    expect(t.float).toEqual({ cx: 400, cy: 300, w: 32, h: 32, o: 1 });
    expect(t.ink).toBe(0);
    expect(t.quib.s).toBe(1.08);
  });

  it('a docked drag pulls the shape out of its wall, narrower, with smaller ears, the quib following', () => {
    const rest = dropTarget({ dock: top, screen });
    const t = dropTarget({ dock: top, screen, dragging: true, pull: 40 });
    expect(t.shape.h).toBeCloseTo(30 + 22);
    expect(t.shape.w).toBeCloseTo(38 - 5.6);
    expect(t.shape.x + t.shape.w / 2).toBeCloseTo(rest.shape.x + rest.shape.w / 2);
    expect(t.shape.ears[0]).toBeCloseTo(9 * (1 - 40 / 64) ** 2);
    expect(t.quib.y).toBeCloseTo(15 + 0.8 * 22);
  });

  it('opened, the drop is the panel around its content', () => {
    const t = dropTarget({ dock: top, screen, mode: 'compose', contentW: 344, contentH: 100 });
    expect(box(t.shape)).toEqual({ x: 322, y: 0, w: 356, h: 112 });
    expect(t.content).toEqual({ x: 328, y: 6, w: 344, h: 100 });
    // The quib sits at the start of the composer row, below what the panel
    // shows above it, and at the middle of a one-line row however tall it grows.
    const rows = [
      [{ composerH: 36 }, 24],
      [{ composerH: 80 }, 24],
      [{ composerH: 36, extra: 64 }, 88]
    ];
    for (const [more, y] of rows) {
      const q = dropTarget({ dock: top, screen, mode: 'compose', contentW: 344, contentH: 100, ...more }).quib;
      expect([more, q.x, q.y]).toEqual([more, 347, y]);
    }
  });
});

describe('the drawn frame', () => {
  it('knows which walls it touches and the one a bar hugs', () => {
    expect(touched({ x: 0.5, y: 0, w: 30, h: 800 }, screen)).toEqual({ top: true, left: true, right: false, bottom: true });
    expect(soleWall({ top: true, left: false, right: false, bottom: false })).toBe('top');
    expect(soleWall({ top: true, left: true, right: false, bottom: false })).toBeNull();
  });

  it('a jiggle stretches across its wall from the wall side, and a still one draws nothing', () => {
    const s = { x: 100, y: 0, w: 38, h: 30 };
    expect(jiggleTransform(0.1, 'top', s)).toBe('translate(119 0) scale(0.93 1.1) translate(-119 0)');
    expect(jiggleTransform(-0.1, 'right', { x: 970, y: 100, w: 30, h: 38 })).toBe('translate(1000 119) scale(0.9 1.07) translate(-1000 -119)');
    expect(jiggleTransform(0.0001, 'top', s)).toBe('');
  });

  it.each([
    ['top, stretched', 0.1, 'top', { x: 100, y: 0, w: 38, h: 30 }, { x: 110, y: 15 }, { x: 119 + (110 - 119) * 0.93, y: 15 * 1.1 }],
    ['left, squashed', -0.2, 'left', { x: 0, y: 100, w: 30, h: 38 }, { x: 15, y: 110 }, { x: 15 * 0.8, y: 119 + (110 - 119) * 1.14 }],
    ['still', 0.0001, 'left', { x: 0, y: 100, w: 30, h: 38 }, { x: 15, y: 110 }, { x: 15, y: 110 }]
  ])('the quib image is carried inside the jiggled outline (%s)', (_, jg, wall, shape, p, want) => {
    const got = jiggledPoint(p, jg, wall, shape);
    expect(got.x).toBeCloseTo(want.x);
    expect(got.y).toBeCloseTo(want.y);
  });
});

describe('what the drop reports', () => {
  it('rounds rectangles out to whole units and drops empty ones', () => {
    expect(hitRects([{ x: 10.4, y: 0.5, w: 20.2, h: 9.1 }, { x: 0, y: 0, w: 0, h: 5 }])).toEqual([{ x: 10, y: 0, w: 21, h: 10 }]);
  });

  it('a bubble is the one lens item, and is reported again only when it moved a pixel or faded a step', () => {
    const bubble = { x: 384, y: 284, w: 32, h: 32 };
    const a = glassItems(bubble);
    expect(a).toEqual([{ id: 'float', ...bubble, r: 16, alpha: 1, lens: true }]);
    expect(glassItems(null)).toEqual([]);
    expect(glassItems(bubble, { opacity: 0 })).toEqual([]);
    expect(sameGlass(a, glassItems({ ...bubble, x: 384.2 }))).toBe(true);
    expect(sameGlass(a, glassItems({ ...bubble, x: 386 }))).toBe(false);
    expect(sameGlass(a, glassItems(bubble, { opacity: 0.5 }))).toBe(false);
    expect(sameGlass([], [])).toBe(true);
    expect(sameGlass(null, [])).toBe(false);
  });
});

describe('the menu', () => {
  const texts = (o) => menuItems(o).map((i) => (i.separator ? '—' : i.text));

  it.each([
    [{ hidden: false, waiting: 0 }, ['Hide', 'Hide for 1 Hour', 'Open Chat Window', '—', 'Quit Tarnwick']],
    [{ hidden: true, waiting: 1 }, ['Show', 'Open Chat Window', 'Clear Notification', '—', 'Quit Tarnwick']],
    [{ hidden: false, waiting: 3 }, ['Hide', 'Hide for 1 Hour', 'Open Chat Window', 'Clear 3 Notifications', '—', 'Quit Tarnwick']]
  ])('for %o reads', (state, want) => {
    expect(texts(state)).toEqual(want);
  });
});
