import { describe, it, expect } from 'vitest';
import { roundRect, clipRect, paddedBox } from './rect.js';

describe('rectangles for the host', () => {
  it.each([
    [{ x: 10, y: 20, w: 30, h: 40 }, { x: 10, y: 20, w: 30, h: 40 }],
    [{ x: 10.6, y: 20.2, w: 30, h: 40.5 }, { x: 10, y: 20, w: 31, h: 41 }],
    [{ x: -0.5, y: 0.25, w: 1, h: 0.5 }, { x: -1, y: 0, w: 2, h: 1 }]
  ])('rounds %o out to whole pixels', (r, want) => {
    expect(roundRect(r)).toEqual(want);
  });

  const screen = { width: 1920, height: 1080 };
  it.each([
    [{ x: 100, y: 100, w: 50, h: 60 }, { x: 100, y: 100, w: 50, h: 60 }],
    [{ x: -10, y: -20, w: 50, h: 60 }, { x: 0, y: 0, w: 40, h: 40 }],
    [{ x: 1900, y: 1070, w: 50, h: 60 }, { x: 1900, y: 1070, w: 20, h: 10 }]
  ])('clips %o to the screen', (r, want) => {
    expect(clipRect(r, screen)).toEqual(want);
  });

  it.each([
    [{ x: 100.5, y: 200.2, w: 50, h: 60.1 }, { x: 86, y: 186, w: 79, h: 89 }],
    [{ x: 5, y: 3, w: 20, h: 20 }, { x: 0, y: 0, w: 39, h: 37 }],
    [{ x: 1900, y: 1060, w: 40, h: 40 }, { x: 1886, y: 1046, w: 34, h: 34 }],
    [{ x: 1940, y: 500, w: 10, h: 10 }, null],
    [{ x: 100, y: -40, w: 10, h: 10 }, null]
  ])('pads %o by 14 pixels within the screen', (r, want) => {
    expect(paddedBox(r, 14, screen)).toEqual(want);
  });
});
