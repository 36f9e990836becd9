import { describe, it, expect } from 'vitest';
import { keyRow } from './keys.js';

describe('the demonstration key row', () => {
  it('lights the chosen key in the row it sits in, and only that one', () => {
    const cases = [
      ['right_shift', 'Shift', 9],
      ['left_shift', 'Shift', 0],
      ['right_control', 'Ctrl', 6],
      ['left_command', 'Super', 1],
      ['right_option', 'AltGr', 4],
      ['fn', 'fn', 7],
      ['nonsense', 'Shift', 9]
    ];
    for (const [id, label, at] of cases) {
      const row = keyRow(id);
      expect(row.filter((k) => k.lit), id).toEqual([{ label, lit: true }]);
      expect(row.findIndex((k) => k.lit), id).toBe(at);
    }
    expect(keyRow('right_shift').map((k) => k.label).join(' ')).toBe('Shift Z X C V B N M , Shift');
  });

  it('shows the Japanese board when the keyboard is JIS', () => {
    const cases = [
      ['right_shift', 'Shift Z X C V B N M , . / ろ Shift', 12],
      ['left_shift', 'Shift Z X C V B N M , . / ろ Shift', 0],
      ['right_option', 'Ctrl Super Alt 無変換 space 変換 かな Alt Ctrl', 7],
      ['right_control', 'Ctrl Super Alt 無変換 space 変換 かな Alt Ctrl', 8]
    ];
    for (const [id, labels, at] of cases) {
      const row = keyRow(id, true);
      expect(row.map((k) => k.label).join(' '), id).toBe(labels);
      expect(row.filter((k) => k.lit).length, id).toBe(1);
      expect(row.findIndex((k) => k.lit), id).toBe(at);
    }
  });
});
