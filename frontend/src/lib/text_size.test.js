import { describe, it, expect } from 'vitest';
import { fontVars, applyTextSize, FONT_SIZES } from './text_size.js';

describe('aquarium text size variables', () => {
  it('names each base size with its point as a hyphen and scales it to three decimals', () => {
    const vars = Object.fromEntries(fontVars(130));
    expect(Object.keys(vars)).toHaveLength(FONT_SIZES.length);
    expect(vars['--aquarium-font-12']).toBe('15.600px');
    expect(vars['--aquarium-font-10-5']).toBe('13.650px');
    expect(Object.fromEntries(fontVars(100))['--aquarium-font-14']).toBe('14.000px');
  });

  it('sets the variables and the factor on an element', () => {
    const set = new Map();
    const el = { style: { setProperty: (k, v) => set.set(k, v) } };
    applyTextSize(el, 150);
    expect(set.get('--aquarium-font-13')).toBe('19.500px');
    expect(set.get('--aquarium-text-scale')).toBe('1.5');
    expect(set.size).toBe(FONT_SIZES.length + 1);
  });
});
