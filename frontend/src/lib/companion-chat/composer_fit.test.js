import { describe, it, expect } from 'vitest';
import { composerLimit, fitComposer } from './composer_fit.js';

describe("the composer's height", () => {
  it.each([
    [200, 120],
    [600, 260],
    [611, 260],
    [623, 280],
    [2000, 360]
  ])('in a window %ipx tall it grows to %ipx', (h, limit) => {
    expect(composerLimit(h)).toBe(limit);
  });

  it.each([
    [90, '90px', 'hidden'],
    [200, '200px', 'hidden'],
    [450, '200px', 'auto']
  ])('a text %ipx tall under a 200px limit is %s and scrolls: %s', (scrollHeight, height, overflowY) => {
    const heights = [];
    const box = {
      style: {
        set height(v) {
          heights.push(v);
        },
        get height() {
          return heights.at(-1);
        }
      },
      scrollHeight
    };
    fitComposer(box, 200);
    // Measured at its natural height first, then set.
    expect(heights).toEqual(['auto', height]);
    expect(box.style.overflowY).toBe(overflowY);
  });

  it('without a box there is nothing to size', () => {
    expect(() => fitComposer(null, 200)).not.toThrow();
  });
});
