import { describe, it, expect } from 'vitest';
import { keyLabel, chordLabel, isMacPlatform } from './keys.js';

describe('key names on this desktop', () => {
  it.each([
    ['right_shift', 'Right Shift'],
    ['left_control', 'Left Ctrl'],
    ['right_control', 'Right Ctrl'],
    ['left_option', 'Left Alt'],
    ['right_option', 'AltGr'],
    ['left_command', 'Left Super'],
    ['right_command', 'Right Super'],
    ['fn', 'Fn'],
    ['odd_key', 'odd_key']
  ])('%s shows as %s', (id, label) => expect(keyLabel(id, false)).toBe(label));

  it('keeps the other platform its own names', () => {
    expect(keyLabel('left_command', true)).toBe('Left Command');
    expect(keyLabel('right_option', true)).toBe('Right Option');
    expect(chordLabel({ meta: true, shift: true, key: 'g' }, true)).toBe('Shift+Command+G');
  });

  it('chords read Super, Ctrl, Alt, Shift, as the program and the README write them', () => {
    expect(chordLabel({ control: true, alt: true, shift: true, meta: true, key: 'k' }, false)).toBe('Super+Ctrl+Alt+Shift+K');
    expect(chordLabel(null, false)).toBe('');
  });

  it('recognises the platform from navigator', () => {
    expect(isMacPlatform({ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' })).toBe(false);
    expect(isMacPlatform({ platform: 'MacIntel', userAgent: '' })).toBe(true);
    expect(isMacPlatform({ platform: '', userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS like Mac OS X)' })).toBe(false);
    expect(isMacPlatform(null)).toBe(false);
  });
});
