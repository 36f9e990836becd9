import { describe, it, expect, beforeEach } from 'vitest';
import {
  STORE, validChord, storedRewriteKey, storedRewriteEnabled, storedChord, storedDictationKey, keyFailureText,
  chordFailureText, applyKey, dictationHint
} from './keysettings.js';

function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    clear: () => m.clear()
  };
}

beforeEach(() => {
  globalThis.window = { localStorage: memoryStorage() };
  globalThis.navigator = { platform: 'Linux x86_64', userAgent: 'X11; Linux' };
});

describe('key settings', () => {
  it('reads stored keys: disallowed keys and bad chords give the defaults, legacy keys are read in order', () => {
    const ls = window.localStorage;
    expect(storedRewriteKey()).toBe(null);
    ls.setItem(STORE.rewriteKey, 'fn');
    expect(storedRewriteKey()).toBe(null);
    ls.removeItem(STORE.rewriteKey);
    ls.setItem('tarnwick.chord.leftOptionKey', 'left_control');
    expect(storedRewriteKey()).toBe('left_control');
    ls.setItem('tarnwick.chord.rightOptionKey', 'right_shift');
    expect(storedRewriteKey()).toBe('right_shift');
    ls.setItem('tarnwick.chord.leftOption', 'false');
    expect(storedRewriteEnabled()).toBe(false);
    ls.setItem(STORE.rewriteEnabled, 'true');
    expect(storedRewriteEnabled()).toBe(true);
    ls.setItem(STORE.dictationKey, 'fn');
    expect(storedDictationKey()).toBe('left_option');

    const chords = [
      ['{"meta":false,"shift":true,"alt":false,"control":false,"key":"gh"}', { meta: true, shift: true, alt: false, control: false, key: 'g' }],
      ['{"meta":false,"shift":false,"alt":false,"control":false,"key":"k"}', { meta: true, shift: true, alt: false, control: false, key: 'g' }],
      ['not json', { meta: true, shift: true, alt: false, control: false, key: 'g' }],
      ['{"control":true,"key":" K "}', { meta: false, shift: false, alt: false, control: true, key: 'k' }]
    ];
    for (const [stored, want] of chords) {
      ls.setItem(STORE.chord, stored);
      expect(storedChord()).toEqual(want);
    }
    expect(validChord({ alt: true, key: '7' })).toEqual({ meta: false, shift: false, alt: true, control: false, key: '7' });
  });

  it('words recording failures', () => {
    expect(keyFailureText('unsupported modifier recording key')).toBe('Only modifier keys can be recorded.');
    expect(keyFailureText('modifier recording timed out')).toBe('No key recorded. Press a modifier key.');
    expect(keyFailureText(new Error('The shortcut was not applied'))).toBe('Could not record that shortcut.');
    expect(chordFailureText('shortcut chord needs at least one modifier')).toBe('Press a modifier plus a letter or number.');
    expect(chordFailureText('unsupported shortcut chord key')).toBe('Use a letter or number with at least one modifier.');
    expect(chordFailureText('shortcut chord recording timed out')).toBe('No chord recorded. Press a shortcut like Super+Shift+G.');
    expect(chordFailureText('x')).toBe('Could not record that chord.');
  });

  it('a key the desktop reports differently on read-back is rolled back and not stored', async () => {
    const sent = [];
    let current = 'right_shift';
    const call = async (cmd, args) => {
      sent.push([cmd, args]);
      if (cmd === 'set_tarnwick_modifier_key') current = args.key === 'left_control' ? 'right_control' : args.key;
      if (cmd === 'get_tarnwick_modifier_key') return current;
      return null;
    };
    await expect(applyKey(call, 'tarnwick', 'left_control', 'right_shift')).rejects.toThrow('The shortcut was not applied');
    expect(current).toBe('right_shift');
    expect(window.localStorage.getItem(STORE.rewriteKey)).toBe(null);
    await applyKey(call, 'tarnwick', 'left_shift', 'right_shift');
    expect(window.localStorage.getItem(STORE.rewriteKey)).toBe('left_shift');
    expect(sent.at(-2)).toEqual(['set_tarnwick_modifier_key', { key: 'left_shift' }]);
  });

  it('the dictation hint', () => {
    expect(dictationHint({ message: '', rewriteEnabled: true, rewriteKey: 'right_shift', dictationKey: 'left_option' })).toBe('Hold Left Alt to dictate.');
    expect(dictationHint({ message: '', rewriteEnabled: true, rewriteKey: 'left_option', dictationKey: 'left_option' })).toBe(
      'Short press opens tarnwick, long press dictates. Hands-free latching needs the Left Ctrl chord here; repeat it to send.'
    );
    expect(dictationHint({ message: '', rewriteEnabled: false, rewriteKey: 'left_option', dictationKey: 'left_option' })).toBe('Hold Left Alt to dictate.');
    expect(dictationHint({ message: 'Mic blocked', rewriteEnabled: true, rewriteKey: 'x', dictationKey: 'x' })).toBe('Mic blocked');
  });
});
