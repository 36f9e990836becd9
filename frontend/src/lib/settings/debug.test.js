import { describe, it, expect } from 'vitest';
import { flagMeta, overrideChoice, settingInert, settingNote, choiceToSend, secretSource, lastAnswer } from './debug.js';

describe('developer flags page', () => {
  it('says where a flag value comes from', () => {
    const rows = [
      [{ enabled: true, source: 'remote', remote: true, default: false }, 'On · from remote · flag service: on'],
      [{ enabled: false, source: 'env', remote: null, default: false }, 'Off · from TARNWICK_FLAGS · default: off'],
      [{ enabled: true, source: 'override', remote: false, default: true }, 'On · from override · flag service: off']
    ];
    for (const [flag, want] of rows) expect(flagMeta(flag)).toBe(want);
    expect([true, false, null].map((o) => overrideChoice({ override: o }))).toEqual(['on', 'off', 'remote']);
  });

  it('settings: inert rows, notes, and what a choice sends', () => {
    const settings = [
      { key: 'engine', value: 'b', default: 'a', stored: 'b' },
      { key: 'model', value: '', default: '', stored: null, matters_when: { key: 'engine', value: 'a', hint: 'Only for engine a.' } }
    ];
    expect(settingInert(settings[1], settings)).toBe('Only for engine a.');
    expect(settingInert(settings[0], settings)).toBe(null);
    expect(settingNote(settings[0])).toBe('default: a');
    expect(settingNote({ value: 'a', default: 'a', stored: 'zz' })).toBe('Stored value zz is not valid here; using the default.');
    expect(settingNote({ value: 'x', default: '', stored: 'x' })).toBe('default: empty');
    expect(choiceToSend(settings[0], 'b')).toBe(undefined);
    expect(choiceToSend(settings[0], 'a')).toBe(null);
    expect(choiceToSend({ value: 'a', default: 'a', stored: 'zz' }, 'a')).toBe(null);
    expect(choiceToSend({ value: 'a', default: 'a', stored: null }, 'c')).toBe('c');
  });

  it('secrets and the last answer', () => {
    expect(secretSource({ source: 'unset', env: 'X_KEY', file: 'x.key' })).toBe('Not set. X_KEY or x.key also work.');
    expect(secretSource({ source: 'file', env: 'X_KEY', file: 'x.key' })).toBe('From x.key in the Tarnwick state folder');
    expect(lastAnswer(null)).toBe('Last answer: never');
  });
});
