import { describe, it, expect } from 'vitest';
import { placeTip, sideOrder, sideOf, topBand } from './tooltip.js';

const screen = { width: 1000, height: 720, menuBar: 0, notch: null };
const tip = { w: 80, h: 22 };

describe('the shared tooltip', () => {
  it.each([
    ['below', ['below', 'above', 'right', 'left']],
    ['above', ['above', 'below', 'right', 'left']],
    ['left', ['left', 'right', 'below', 'above']],
    ['right', ['right', 'left', 'below', 'above']],
    [undefined, ['below', 'above', 'right', 'left']],
    ['sideways', ['below', 'above', 'right', 'left']]
  ])('a control preferring %s is tried %j', (side, order) => {
    expect(sideOrder(side)).toEqual(order);
    expect(order[0]).toBe(sideOf(side));
  });

  it.each([
    ['below a button on the top edge', { x: 479, y: 0, w: 24, h: 24 }, 'below', screen, { x: 451, y: 30, side: 'below' }],
    ['above there has no room: the opposite side', { x: 479, y: 0, w: 24, h: 24 }, 'above', screen, { x: 451, y: 30, side: 'below' }],
    ['above a button on the bottom edge', { x: 479, y: 696, w: 24, h: 24 }, 'above', screen, { x: 451, y: 668, side: 'above' }],
    ['right of a button at the right edge goes left', { x: 970, y: 300, w: 24, h: 24 }, 'right', screen, { x: 884, y: 301, side: 'left' }],
    ['right of a note button', { x: 300, y: 300, w: 50, h: 24 }, 'right', screen, { x: 356, y: 301, side: 'right' }],
    ['kept 4 px inside the left side', { x: 0, y: 300, w: 24, h: 24 }, 'below', screen, { x: 4, y: 330, side: 'below' }],
    ['kept 4 px inside the right side', { x: 980, y: 300, w: 20, h: 24 }, 'below', screen, { x: 916, y: 330, side: 'below' }],
    [
      'never under the notch: a notch 37 high beats a menu bar of 24',
      { x: 600, y: 40, w: 24, h: 24 },
      'above',
      { ...screen, menuBar: 24, notch: { x: 400, width: 200, height: 37 } },
      { x: 572, y: 70, side: 'below' }
    ],
    ['a full-height control at the right side takes its tip to the left', { x: 500, y: 0, w: 24, h: 720 }, 'right', { ...screen, width: 530 }, { x: 414, y: 349, side: 'left' }]
  ])('%s', (_name, anchor, side, scr, want) => {
    expect(placeTip(anchor, tip, side, scr)).toEqual(want);
  });

  it('with no side that fits it takes the side with the most room and stays on the screen', () => {
    const small = { width: 60, height: 40, menuBar: 0, notch: null };
    expect(placeTip({ x: 20, y: 10, w: 20, h: 20 }, { w: 100, h: 30 }, 'below', small)).toEqual({ x: 4, y: 5, side: 'right' });
  });

  it.each([
    [{ menuBar: 24, notch: null }, 24],
    [{ menuBar: 24, notch: { height: 37 } }, 37],
    [{}, 0]
  ])('the free band at the top of %j is %i', (scr, band) => {
    expect(topBand(scr)).toBe(band);
  });
});
