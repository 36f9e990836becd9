import { describe, it, expect } from 'vitest';
import { readDock, readHidden, dockRecord, dropRect, panelRect, snap, glassItems, sameGlass, FLOAT } from './drop.js';
import { hiddenRect, catchArea, watchZone, nearnessOf, toEdge, menuItems } from './drop.js';

const screen = { width: 1000, height: 800 };

describe('docks', () => {
  it.each([
    ['near the left wall', { x: 30, y: 400 }, null, { kind: 'edge', side: 'left', at: 0.5 }],
    ['near the bottom wall', { x: 250, y: 790 }, null, { kind: 'edge', side: 'bottom', at: 0.25 }],
    ['equally near left and top: left wins', { x: 20, y: 20 }, null, { kind: 'edge', side: 'left', at: 0.025 }],
    ['in the middle of the screen', { x: 500, y: 300 }, null, { kind: 'free', x: 500, y: 300 }],
    ['a top dock held 50 px down stays on the top', { x: 700, y: 50 }, { kind: 'edge', side: 'top', at: 0.5 }, { kind: 'edge', side: 'top', at: 0.7 }],
    ['a top dock pulled 70 px down floats', { x: 700, y: 70 }, { kind: 'edge', side: 'top', at: 0.5 }, { kind: 'free', x: 700, y: 70 }],
    ['a free drop dragged against the right wall docks there', { x: 999, y: 500 }, { kind: 'free', x: 500, y: 500 }, { kind: 'edge', side: 'right', at: 0.625 }]
  ])('a drag released %s', (_, point, current, want) => {
    expect(snap(point, screen, current)).toEqual(want);
  });

  it.each([
    ['nothing', null, { kind: 'edge', side: 'top', at: 0.5 }],
    ['an edge', { kind: 'edge', side: 'right', at: 0.3 }, { kind: 'edge', side: 'right', at: 0.3 }],
    ['an unknown side', { kind: 'edge', side: 'up', at: 0.3 }, { kind: 'edge', side: 'top', at: 0.5 }],
    ['a free point without a reference', { kind: 'free', x: 300, y: 200 }, { kind: 'free', x: 300, y: 200 }],
    ['a free point of a half-size screen', { kind: 'free', x: 300, y: 200, ref: { width: 500, height: 400 } }, { kind: 'free', x: 600, y: 400 }],
    ['a free point off the screen', { kind: 'free', x: -50, y: 5000 }, { kind: 'free', x: 24, y: 776 }],
    ['a free point that is not a number', { kind: 'free', x: 'a', y: 2 }, { kind: 'edge', side: 'top', at: 0.5 }]
  ])('a saved dock of %s reads back', (_, saved, want) => {
    expect(readDock(saved, screen)).toEqual(want);
  });

  it('a free dock is saved with its point and read back on the same screen unchanged', () => {
    const dock = { kind: 'free', x: 412.5, y: 233 };
    const rec = dockRecord(dock, { screen });
    expect(rec).toMatchObject({ kind: 'free', x: 412.5, y: 233, ref: { width: 1000, height: 800 } });
    expect(rec.side).toBeUndefined();
    expect(readDock(JSON.parse(JSON.stringify(rec)), screen)).toEqual(dock);
  });
});

describe('the free drop', () => {
  const dock = { kind: 'free', x: 400, y: 300 };
  const drop = dropRect(dock, screen);

  it('is a round bubble centred on its point, and its panel opens below it or above near the bottom', () => {
    expect(drop).toEqual({ x: 400 - FLOAT / 2, y: 300 - FLOAT / 2, w: FLOAT, h: FLOAT });
    expect(panelRect(drop, screen, 200, dock).y).toBeGreaterThan(drop.y + drop.h);
    const low = dropRect({ kind: 'free', x: 400, y: 700 }, screen);
    const p = panelRect(low, screen, 200, { kind: 'free', x: 400, y: 700 });
    expect(p.y + p.h).toBeLessThan(low.y);
  });

  it('is the one lens item; a docked drop has none', () => {
    expect(glassItems(dock, drop)).toEqual([{ id: 'float', x: drop.x, y: drop.y, w: FLOAT, h: FLOAT, r: FLOAT / 2, alpha: 1, lens: true }]);
    expect(glassItems({ kind: 'edge', side: 'top', at: 0.5 }, dropRect({ kind: 'edge', side: 'top', at: 0.5 }, screen))).toEqual([]);
    expect(glassItems(dock, drop, { opacity: 0 })).toEqual([]);
  });

  it('reports its lens again only when it moved a pixel or its opacity a step', () => {
    const a = glassItems(dock, drop);
    expect(sameGlass(a, glassItems({ kind: 'free', x: 400.2, y: 300 }, dropRect({ kind: 'free', x: 400.2, y: 300 }, screen)))).toBe(true);
    expect(sameGlass(a, glassItems({ kind: 'free', x: 402, y: 300 }, dropRect({ kind: 'free', x: 402, y: 300 }, screen)))).toBe(false);
    expect(sameGlass(a, glassItems(dock, drop, { opacity: 0.5 }))).toBe(false);
    expect(sameGlass([], [])).toBe(true);
    expect(sameGlass(null, [])).toBe(false);
  });
});

describe('the hidden drop', () => {
  const top = { kind: 'edge', side: 'top', at: 0.5 };

  it.each([
    ['far away: nothing shows', {}, { w: 22, h: 0 }],
    ['the pointer at the edge of the watch zone', { near: true, nearness: 0 }, { w: 30, h: 6 }],
    ['the pointer on the wall', { near: true, nearness: 1 }, { w: 40, h: 13 }],
    ['the pointer on the sliver', { near: true, nearness: 1, hover: true }, { w: 44, h: 15 }],
    ['notes waiting, the pointer far', { unread: true }, { w: 30, h: 10 }]
  ])('in its wall, %s', (_, state, size) => {
    const r = hiddenRect(top, screen, state);
    expect({ w: r.w, h: r.h }).toEqual(size);
    expect(r.y).toBe(0);
    expect(r.x + r.w / 2).toBeCloseTo(500);
  });

  it('takes the mouse 10 px around its sliver inside the screen, and watches a strip of its wall', () => {
    expect(catchArea(hiddenRect(top, screen), screen)).toEqual({ x: 479, y: 0, w: 42, h: 10 });
    expect(watchZone({ kind: 'edge', side: 'left', at: 0.5 }, screen)).toEqual({ x: 0, y: 325, w: 26, h: 150 });
    expect(nearnessOf(top, screen, { x: 500, y: 13 })).toBeCloseTo(0.5);
    expect(nearnessOf({ kind: 'edge', side: 'right', at: 0.5 }, screen, { x: 990, y: 10 })).toBeCloseTo(1 - 10 / 26);
  });

  it('a free drop hides into its nearest wall, at its place along it', () => {
    expect(toEdge({ kind: 'free', x: 900, y: 300 }, screen)).toEqual({ kind: 'edge', side: 'right', at: 0.375 });
    expect(toEdge(top, screen)).toBe(top);
  });

  it('is saved hidden, with the time it shows again, and read back so', () => {
    const rec = dockRecord(top, { hidden: true, hiddenUntil: 5000, screen });
    expect(readHidden(rec)).toEqual({ hidden: true, hiddenUntil: 5000 });
    expect(readHidden(dockRecord(top, { hidden: false, hiddenUntil: 5000 }))).toEqual({ hidden: false, hiddenUntil: null });
    expect(readHidden({ hidden: true, hiddenUntil: 'soon' })).toEqual({ hidden: true, hiddenUntil: null });
    expect(readHidden(null)).toEqual({ hidden: false, hiddenUntil: null });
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
