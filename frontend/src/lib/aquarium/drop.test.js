import { describe, it, expect } from 'vitest';
import { readDock, dockRecord, dropRect, panelRect, snap, glassItems, sameGlass, FLOAT } from './drop.js';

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
