import { describe, it, expect } from 'vitest';
import { stackGlass, freeDropLook } from './glass.js';

describe('glass behind the stack', () => {
  const view = { x: 300, y: 100, w: 400, h: 300 };
  const el = (over) => ({ id: 'bubble-0:1', kind: 'bubble', x: 330, y: 200, w: 200, h: 40, scale: 1, opacity: 1, ...over });

  it('lists each element as drawn, cut to the stack\'s view, with its radius at its scale and its opacity', () => {
    const table = [
      // whole, in view
      { e: el(), want: { id: 'bubble-0:1', x: 330, y: 200, w: 200, h: 40, r: 19, alpha: 1, lens: false } },
      // pending rows and suggestions are rounder; a row growing in at 0.5 has half the radius
      { e: el({ id: 'pending', kind: 'pending', opacity: 0.4 }), want: { id: 'pending', x: 330, y: 200, w: 200, h: 40, r: 13, alpha: 0.4, lens: false } },
      { e: el({ id: 'suggestion-1', kind: 'suggestion', scale: 0.5 }), want: { id: 'suggestion-1', x: 330, y: 200, w: 200, h: 40, r: 6.5, alpha: 1, lens: false } },
      // scrolled half out past the top: only what shows
      { e: el({ y: 80 }), want: { id: 'bubble-0:1', x: 330, y: 100, w: 200, h: 20, r: 19, alpha: 1, lens: false } },
      // under 2 px left in view, or see-through: nothing
      { e: el({ y: 398.5 }), want: null },
      { e: el({ w: 1.5 }), want: null },
      { e: el({ opacity: 0 }), want: null },
      { e: el({ opacity: Number.NaN }), want: null }
    ];
    for (const { e, want } of table) expect(stackGlass([e], { view }), JSON.stringify(e)).toEqual(want ? [want] : []);
  });

  it('leaves the far 32 px out while the stack fades there: its top growing up, its foot growing down', () => {
    const rows = [el({ id: 'a', y: 110, h: 40 }), el({ id: 'b', y: 350, h: 40 })];
    const cut = (opts) => stackGlass(rows, { view, ...opts }).map((g) => [g.id, g.y, g.h]);
    expect(cut({ up: true, fading: false })).toEqual([['a', 110, 40], ['b', 350, 40]]);
    expect(cut({ up: true, fading: true })).toEqual([['a', 132, 18], ['b', 350, 40]]);
    expect(cut({ up: false, fading: true })).toEqual([['a', 110, 40], ['b', 350, 18]]);
    expect(stackGlass(rows, { view: { ...view, h: 0 } })).toEqual([]);
  });
});

describe('free drop look', () => {
  it('is none exactly when the panel setting says none', () => {
    const panel = (value) => ({ settings: [{ key: 'other', value: 'none' }, { key: 'aquarium_free_drop', value }] });
    expect([panel('none'), panel('glass'), panel('fog'), { settings: [{ key: 'other', value: 'none' }] }, null, { settings: 'x' }].map(freeDropLook)).toEqual([
      'none',
      'glass',
      'glass',
      'glass',
      'glass',
      'glass'
    ]);
  });
});
