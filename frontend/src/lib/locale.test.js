import { describe, it, expect } from 'vitest';
import { dateText, numberText, DATE_AND_TIME, localeTag, timeLocale, resetTimeLocale } from './locale.js';

describe('locale texts', () => {
  const at = new Date(2027, 0, 2, 16, 5, 9);
  it.each([
    [{ month: 'short', day: 'numeric' }, at.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })],
    [{ weekday: 'long', month: 'long', day: 'numeric' }, at.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' })],
    [{ month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }, at.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })],
    [DATE_AND_TIME, at.toLocaleString()]
  ])('writes a date with %j as the date itself would', (options, text) => {
    expect(dateText(at, options)).toBe(text);
    expect(dateText(at.getTime(), options)).toBe(text);
  });
  it('writes an invalid date as the date itself does, and numbers as they do', () => {
    expect(dateText(new Date(NaN), DATE_AND_TIME)).toBe(new Date(NaN).toLocaleString());
    for (const n of [0, 7, 1234567, -12.5]) expect(numberText(n)).toBe(n.toLocaleString());
  });
});

describe('the desktop time locale', () => {
  it.each([
    ['de_DE.UTF-8', 'de-DE'],
    ['de_DE.utf8@euro', 'de-DE'],
    ['en_GB', 'en-GB'],
    ['sr_RS@latin', 'sr-RS'],
    ['C', undefined],
    ['POSIX', undefined],
    ['C.UTF-8', undefined],
    ['', undefined],
    ['no such thing!', undefined],
    [undefined, undefined]
  ])('%s reads as %s', (posix, tag) => expect(localeTag(posix)).toBe(tag));

  it('writes dates in the locale the desktop program hands the page', () => {
    const at = new Date(2027, 0, 2, 16, 5, 9);
    globalThis.window = { __TARNWICK__: { timeLocale: 'de_DE.UTF-8' } };
    try {
      resetTimeLocale();
      expect(timeLocale()).toBe('de-DE');
      expect(dateText(at, { weekday: 'long', month: 'long', day: 'numeric' })).toBe('Samstag, 2. Januar');
      expect(dateText(at, DATE_AND_TIME)).toBe('2.1.2027, 16:05:09');
    } finally {
      delete globalThis.window;
      resetTimeLocale();
    }
    expect(timeLocale()).toBe(undefined);
  });
});
