import { describe, expect, it } from 'vitest';
import { describeProblem, isUserSentence, shownError } from './problem.js';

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

  it.each([
    // [raw, page's line, shown]
    ['daemon unreachable', 'Could not read your days.', "Could not read your days. Tarnwick's background service isn't answering; try again in a moment."],
    ['daemon 409: loop changed', 'Could not change the to-do.', 'Could not change the to-do: loop changed'],
    ['daemon 500: error sending request for url (http://127.0.0.1:9/x) [connect]', 'Could not save.', "Could not save. Tarnwick's background service isn't answering; try again in a moment."],
    ['the daemon is not running', 'Failed to delete data.', "Failed to delete data. Tarnwick's background service isn't answering; try again in a moment."],
    ['daemon 500: {"error":"x"}', 'Could not save.', "Could not save. Try again; if it keeps happening, Report a bug sends what's needed to look into it."],
    ['the extensions folder is read-only', 'The extension could not be added.', 'The extension could not be added: the extensions folder is read-only'],
    ['This rule changed. Reload it before saving.', 'Could not save the rule.', 'This rule changed. Reload it before saving.'],
    ['', 'Could not save the rule.', 'Could not save the rule.'],
    ['request timed out', 'Could not save the rule.', 'Could not save the rule. Tarnwick took too long; try again.']
  ])('a page shows %s as words', (raw, what, shown) => {
    expect(shownError(raw, what)).toBe(shown);
  });

  it('tells the program\'s own sentences from technical text', () => {
    expect(isUserSentence('Pick a file first.')).toBe(true);
    expect(isUserSentence('import failed')).toBe(false);
    expect(isUserSentence('Could not read http://127.0.0.1:5/x')).toBe(false);
    expect(isUserSentence("Tarnwick's background service keeps stopping right after it starts: Error: boom")).toBe(false);
  });
});
