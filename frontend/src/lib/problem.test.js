import { describe, expect, it } from 'vitest';
import { describeProblem, isUserSentence } from './problem.js';

describe('describeProblem', () => {
  it.each([
    // [raw, text starts with, detail kept]
    ['error sending request for url (http://127.0.0.1:41233/wiki/list) [connect]: Connection refused (os error 111)',
      "Tarnwick's background service isn't answering, so it couldn't load your pages.", true],
    ['daemon unreachable: connection refused', "Tarnwick's background service isn't answering", true],
    ['Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', "Tarnwick's background service isn't answering", true],
    ['operation timed out', 'Tarnwick took too long to load your pages.', true],
    ['/home/u/.cache/model/config.json: download failed: HTTP 404', "Tarnwick couldn't load your pages. Try again;", true],
    ['TypeError: undefined is not a function', "Tarnwick couldn't load your pages.", true],
    ['', "Tarnwick couldn't load your pages.", false],
    ['The page changed meanwhile. Reload it to see the latest.', 'The page changed meanwhile.', false]
  ])('%s', (raw, start, kept) => {
    const p = describeProblem(raw, 'load your pages');
    expect(p.text.startsWith(start)).toBe(true);
    expect(p.detail).toBe(kept ? raw : '');
    // The sentence itself never carries the technical text.
    if (kept) expect(p.text).not.toContain(raw);
    expect(p.text).not.toMatch(/127\.0\.0\.1|https?:|os error|\.json/);
  });

  it('reads an Error as its message', () => {
    expect(describeProblem(new Error('connection refused'), 'save the page').detail).toBe('connection refused');
  });

  it('tells the program\'s own sentences from technical text', () => {
    expect(isUserSentence('Pick a file first.')).toBe(true);
    expect(isUserSentence('import failed')).toBe(false);
    expect(isUserSentence('Could not read http://127.0.0.1:5/x')).toBe(false);
    expect(isUserSentence("Tarnwick's background service keeps stopping right after it starts: Error: boom")).toBe(false);
  });
});
