import { describe, it, expect } from 'vitest';
import { createHitReport, dropHit, gripArea } from './hit_areas.js';

const screen = { width: 1000, height: 800 };
const frame = { x: 480, y: 0, w: 40, h: 20 };

describe('where the drop takes presses', () => {
  it.each([
    ['nothing before the first frame', { frame: null }, null],
    ['a handle at the quib while open', { content: { x: 100, y: 200, w: 344, h: 80 }, aboveComposer: 30, composerH: 36 }, { x: 100, y: 236, w: 40, h: 24 }],
    ['a tall composer keeps the handle at its first line', { content: { x: 100, y: 200, w: 344, h: 80 }, aboveComposer: 0, composerH: 90 }, { x: 100, y: 206, w: 40, h: 24 }],
    ['the bubble while it floats', { bubble: { x: 5, y: 6, w: 30, h: 30, o: 1 } }, { x: 5, y: 6, w: 30, h: 30, o: 1 }],
    ['the catch area of a hidden drop', { hidden: true, tucked: true }, { x: 470, y: 0, w: 60, h: 30 }],
    ['its shape at rest', {}, frame]
  ])('%s', (_, state, want) => {
    expect(gripArea({ frame, screen, content: null, aboveComposer: 0, composerH: 36, bubble: null, hidden: false, tucked: false, ...state })).toEqual(want);
  });

  it('a hidden bubble takes presses where its catch area is, not where the bubble was', () => {
    const got = gripArea({ frame, screen, bubble: { x: 5, y: 6, w: 30, h: 30 }, hidden: true, tucked: true });
    expect(got).toEqual({ x: 470, y: 0, w: 60, h: 30 });
  });
});

describe("the drop's hit rectangle", () => {
  const base = { frame, screen, open: false, hidden: false, bubble: null, tucked: false };
  it.each([
    ['its shape and 2 px around it, clipped to the screen', {}, { x: 478, y: 0, w: 44, h: 22 }],
    ['a floating bubble, clipped to the screen', { bubble: { x: -10, y: 100, w: 30, h: 30, o: 0.9 } }, { x: 0, y: 100, w: 20, h: 30 }],
    ['a bubble still fading in is not yet where presses go', { bubble: { x: 600, y: 100, w: 30, h: 30, o: 0.4 } }, { x: 478, y: 0, w: 44, h: 22 }],
    ['the catch area of a hidden drop', { hidden: true, tucked: true }, { x: 470, y: 0, w: 60, h: 30 }],
    ['none while too small to be seen', { frame: { x: 480, y: 0, w: 2, h: 20 } }, null],
    ['none before the first frame', { frame: null }, null]
  ])('%s', (_, state, want) => {
    expect(dropHit({ ...base, ...state })).toEqual(want);
  });
});

describe('what the host is told', () => {
  function host(glass = true) {
    const told = { hits: [], watch: [], glass: [] };
    const h = {
      setHitRects: (r) => told.hits.push(r),
      setWatchRects: (r) => told.watch.push(r),
      ...(glass ? { glass: (g) => told.glass.push(g) } : {})
    };
    return { h, told };
  }

  it('hears the hit rectangles, rounded out, only when they changed', () => {
    const { h, told } = host();
    const report = createHitReport(() => h);
    report.hits([{ x: 1.2, y: 2.6, w: 9.6, h: 9.2 }]);
    report.hits([{ x: 1.2, y: 2.6, w: 9.6, h: 9.2 }]);
    // The same once rounded out to whole pixels.
    report.hits([{ x: 1, y: 2, w: 10, h: 10 }]);
    expect(told.hits).toEqual([[{ x: 1, y: 2, w: 10, h: 10 }]]);
    report.hits([]);
    expect(told.hits).toHaveLength(2);
    expect(told.hits[1]).toEqual([]);
  });

  it('hears the watched rectangles only when they changed, and the page learns when they did', () => {
    const { h, told } = host();
    const report = createHitReport(() => h);
    expect(report.watch([])).toBe(true);
    expect(report.watch([])).toBe(false);
    expect(report.watch([{ x: 0, y: 0, w: 5, h: 5 }])).toBe(true);
    expect(told.watch).toEqual([[], [{ x: 0, y: 0, w: 5, h: 5 }]]);
  });

  it('hears of glass only when it draws glass, only changes, and is cleared when the page goes', () => {
    const lens = [{ id: 'drop', x: 0, y: 0, w: 30, h: 30, r: 15, alpha: 1, lens: true }];
    const { h, told } = host();
    const report = createHitReport(() => h);
    report.glass(lens);
    report.glass(lens.map((g) => ({ ...g })));
    expect(told.glass).toEqual([lens]);
    report.clearGlass();
    expect(told.glass.at(-1)).toEqual([]);

    const plain = host(false);
    const none = createHitReport(() => plain.h);
    none.glass(lens);
    none.clearGlass();
    expect(plain.told.glass).toEqual([]);
  });

  it('a page that never drew glass clears none', () => {
    const { h, told } = host();
    const report = createHitReport(() => h);
    report.glass([]);
    report.clearGlass();
    expect(told.glass).toEqual([[]]);
  });
});
