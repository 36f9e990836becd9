import { describe, it, expect } from 'vitest';
import { fieldHeight, composerHeight, fitField } from './composer.js';

describe('the composer', () => {
  it('holds its field between 22 and 132 px times the text scale, and its row at 36 px or the field and 14', () => {
    const rows = [
      // content, scale, field, row
      [0, 1, 22, 36],
      [22, 1, 22, 36],
      [44, 1, 44, 58],
      [132, 1, 132, 146],
      [400, 1, 132, 146],
      [0, 1.5, 33, 47],
      [66, 1.5, 66, 80],
      [400, 1.5, 198, 212],
      [10, 0.8, 17.6, 36],
      [NaN, 1, 22, 36],
      [50, 0, 50, 64]
    ];
    for (const [content, scale, field, row] of rows) {
      const f = fieldHeight(content, scale);
      expect([content, scale, f]).toEqual([content, scale, expect.closeTo(field, 6)]);
      expect(composerHeight(f)).toBeCloseTo(row, 6);
    }
  });

  it('measures a field from its smallest height and lets it scroll only past the cap', () => {
    // A field whose content is `lines` lines of 22 px, as a browser lays it out.
    const field = (lines) => ({ style: {}, get scrollHeight() { return Math.max(parseFloat(this.style.height), lines * 22); } });
    const cases = [
      [1, 22, 'hidden'],
      [3, 66, 'hidden'],
      [6, 132, 'hidden'],
      [9, 132, 'auto']
    ];
    for (const [lines, h, overflow] of cases) {
      const el = field(lines);
      el.style.height = '500px'; // a taller height left from before must not count
      expect([lines, fitField(el), el.style.height, el.style.overflowY]).toEqual([lines, h, `${h}px`, overflow]);
    }
  });
});
