import { describe, it, expect, beforeEach } from 'vitest';
import { readText, writeText, readJSON, readFlag, normaliseTextSize, readTextSize, readPushToOpen, writePushToOpen, KEYS, remove, advanceOnboardingStep } from './storage.js';
import { TUTORIAL_PARTS } from './onboarding/video_replay.js';

function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k)
  };
}

describe('local storage', () => {
  beforeEach(() => {
    globalThis.window = { localStorage: memoryStorage() };
  });

  it('reads back what it wrote; broken JSON and unknown flag forms read as the default', () => {
    expect(writeText('a', 'x')).toBe(true);
    expect(readText('a')).toBe('x');
    writeText('list', '[1, 2');
    expect(readJSON('list', [])).toEqual([]);
    writeText('obj', '{"a":1}');
    expect(readJSON('obj')).toEqual({ a: 1 });
    for (const [text, want] of [['1', true], ['true', true], ['0', false], ['false', false], ['yes', 'd'], [null, 'd']]) {
      if (text === null) remove('f');
      else writeText('f', text);
      expect(readFlag('f', 'd')).toBe(want);
    }
  });

  it('a storage that throws or is missing gives defaults and ignores writes', () => {
    const boom = () => { throw new Error('SecurityError'); };
    globalThis.window = { localStorage: { getItem: boom, setItem: boom, removeItem: boom } };
    expect(readText('a')).toBe(null);
    expect(writeText('a', 'x')).toBe(false);
    expect(readJSON('a', 7)).toBe(7);
    expect(() => remove('a')).not.toThrow();
    globalThis.window = {
      get localStorage() {
        throw new Error('denied');
      }
    };
    expect(readFlag(KEYS.sidebarCollapsed, false)).toBe(false);
    expect(writeText('a', 'x')).toBe(false);
  });

  it.each([
    ['137', 135],
    ['138', 140],
    ['90', 100],
    ['abc', 100],
    ['', 100],
    [null, 100],
    [200, 150],
    [149, 150],
    ['120', 120],
    [Infinity, 100]
  ])('text size %s reads as %s', (stored, want) => {
    expect(normaliseTextSize(stored)).toBe(want);
    if (typeof stored === 'string') {
      writeText(KEYS.aquariumTextSize, stored);
      expect(readTextSize()).toBe(want);
    }
  });

  it.each([
    [null, false],
    ['true', true],
    ['false', false],
    ['yes', false]
  ])('push to open stored as %s reads as %s', (stored, want) => {
    if (stored !== null) writeText(KEYS.aquariumPushToOpen, stored);
    expect(readPushToOpen()).toBe(want);
  });

  it('the furthest tutorial step only moves forward', () => {
    expect(KEYS.onboardingStep).toBe('tarnwick-onboarding-step');
    // [stored before, step reached, stored after]
    const cases = [
      [null, 'tutorial-intro', 'tutorial-intro'],
      ['tutorial-intro', 'tutorial-messaging', 'tutorial-messaging'],
      ['tutorial-messaging', 'tutorial-linkedin', 'tutorial-messaging'],
      ['tutorial-outro', 'tutorial-intro', 'tutorial-outro'],
      ['tutorial-linkedin', 'tutorial-linkedin', 'tutorial-linkedin'],
      ['something else', 'tutorial-linkedin', 'tutorial-linkedin'],
      ['tutorial-intro', 'tutorial-elsewhere', 'tutorial-intro'],
      [null, 'tutorial-elsewhere', null]
    ];
    for (const [before, step, after] of cases) {
      if (before === null) remove(KEYS.onboardingStep);
      else writeText(KEYS.onboardingStep, before);
      expect(advanceOnboardingStep(step, TUTORIAL_PARTS)).toBe(after !== before);
      expect(readText(KEYS.onboardingStep)).toBe(after);
    }
  });

  it('push to open is written as the text true or false', () => {
    writePushToOpen(true);
    expect(readText('tarnwick.aquarium.pushToOpen')).toBe('true');
    expect(readPushToOpen()).toBe(true);
    writePushToOpen(false);
    expect(readText('tarnwick.aquarium.pushToOpen')).toBe('false');
  });
});
