import { describe, it, expect } from 'vitest';
import { normaliseSite, siteError, dedupe, duplicateNotice, without, kindLabel } from './ignore.js';
import {
  captureLine, localHourMinute, withMode, withTime, deleteConfirmed, accessibilityRow, microphoneRow,
  DEFAULT_CAPTURE_WINDOW, scheduleHint, gnomeExtensionRow
} from './privacy.js';

describe('ignore list rules', () => {
  it.each([
    ['https://user:pw@www.MyBank.com:8443/login?x=1#top', 'mybank.com'],
    ['  mybank . com ', 'mybank.com'],
    ['WWW.example.org', 'example.org'],
    ['svn+ssh://host.example.net/repo', 'host.example.net'],
    ['a@b@mail.example.com', 'mail.example.com'],
    ['example.com#frag', 'example.com'],
    ['mybank', 'mybank'],
    ['www.', '']
  ])('%j is the site %j', (typed, host) => expect(normaliseSite(typed)).toBe(host));

  it('a site without a dot is refused with the wording of the page', () => {
    expect(siteError('mybank')).toBe('“mybank” doesn\'t look like a website. Try something like mybank.com.');
    expect(siteError('mybank.com')).toBe('');
  });

  it('drops repeated rules and malformed entries, keeping the first', () => {
    expect(dedupe([
      { kind: 'domain', pattern: 'a.com' },
      { kind: 'app', pattern: 'a.com' },
      { kind: 'domain', pattern: 'a.com' },
      { kind: 'domain' },
      null
    ])).toEqual([{ kind: 'domain', pattern: 'a.com' }, { kind: 'app', pattern: 'a.com' }]);
    expect(dedupe(undefined)).toEqual([]);
  });

  it('duplicates: yours before the organisation before built-in; kind exact, pattern in any case', () => {
    const lists = {
      yours: [{ kind: 'domain', pattern: 'Mine.com' }],
      managed: [{ kind: 'domain', pattern: 'corp.com' }, { kind: 'domain', pattern: 'mine.com' }],
      builtin: [{ kind: 'domain', pattern: 'bank.com' }]
    };
    expect(duplicateNotice('domain', 'mine.com', lists)).toBe('mine.com is already on your list.');
    expect(duplicateNotice('domain', 'CORP.com', lists)).toBe(
      'Your organization already excludes CORP.com, so Tarnwick never captures it.'
    );
    expect(duplicateNotice('domain', 'bank.com', lists)).toBe(
      'bank.com is already always protected, so Tarnwick never captures it.'
    );
    expect(duplicateNotice('app', 'mine.com', lists)).toBe(null);
    expect(without([{ kind: 'app', pattern: 'X' }, { kind: 'domain', pattern: 'X' }], 'app', 'X')).toEqual([
      { kind: 'domain', pattern: 'X' }
    ]);
    expect([kindLabel('url_path'), kindLabel('regex')]).toEqual(['URL path', 'regex']);
  });
});

describe('privacy page states', () => {
  it('capture status line', () => {
    expect(captureLine(null).text).toBe('Checking…');
    expect(captureLine({ paused: false, off_hours: false })).toMatchObject({ text: 'Capturing', tone: 'good' });
    expect(captureLine({ paused: true, paused_until: null })).toMatchObject({
      text: 'Paused', tone: 'bad', hint: 'Nothing is captured until you resume.'
    });
    const until = Math.floor(new Date(2026, 0, 2, 9, 5).getTime() / 1000);
    expect(localHourMinute(until)).toBe('09:05');
    expect(captureLine({ paused: true, paused_until: until }).text).toBe('Paused until 09:05');
    expect(captureLine({ paused: false, off_hours: true })).toMatchObject({
      text: 'Off hours', hint: 'Outside the capture window below — resumes on schedule.'
    });
  });

  it('schedule changes copy the settings; Custom keeps the times; empty time fields change nothing', () => {
    const s = withMode(DEFAULT_CAPTURE_WINDOW, 'weekend', 'custom');
    expect(s.weekend).toEqual({ mode: 'custom', start: '08:00', end: '18:00' });
    expect(DEFAULT_CAPTURE_WINDOW.weekend.mode).toBe('always');
    expect(withTime(s, 'weekend', 'end', '')).toBe(s);
    expect(withTime(s, 'weekend', 'end', '17:30').weekend.end).toBe('17:30');
    expect([scheduleHint('never', 'p'), scheduleHint('custom', 'p'), scheduleHint('always', 'p')]).toEqual([
      'Tarnwick never captures.', 'Captures only between the set times.', 'p'
    ]);
  });

  it.each([['yes', true], ['  YES ', true], ['Yes', true], ['yes please', false], ['y es', false], ['', false]])(
    'delete confirmation %j: %s',
    (text, ok) => expect(deleteConfirmed(text)).toBe(ok)
  );

  it('permission rows', () => {
    expect(accessibilityRow(null)).toEqual({ text: 'Checking…', tone: 'neutral', button: null });
    expect(accessibilityRow({ trusted: true, working: true, daemon_reachable: true }).text).toBe('Granted');
    expect(accessibilityRow({ trusted: true, working: false, daemon_reachable: true })).toMatchObject({
      text: 'Needs access', button: 'Re-grant'
    });
    expect(accessibilityRow({ trusted: false, working: false, daemon_reachable: false })).toMatchObject({
      text: 'Tarnwick is not ready', button: 'Check again'
    });
    expect(microphoneRow('', true)).toMatchObject({ text: 'Checking…', openSettings: false });
    expect(microphoneRow('authorized', true)).toMatchObject({ text: 'Granted', tone: 'good' });
    expect(microphoneRow('not-determined', true)).toMatchObject({ text: 'Not requested', tone: 'neutral' });
    expect(microphoneRow('denied', true)).toMatchObject({ text: 'Needs access', tone: 'bad', openSettings: true });
    expect(microphoneRow('denied', false)).toMatchObject({
      tone: 'muted', hint: 'Only needed if you turn on voice dictation.'
    });
  });
});

describe("GNOME Shell extension row", () => {
  it.each([
    [null, null],
    ['x', null],
    [{ added: false, running: false }, { add: true, has: 'Add it?' }],
    [{ added: true, running: false }, { add: false, has: 'GNOME starts it the next time you sign in.' }],
    [{ added: true, running: true }, { add: false, has: 'tells it which window is in front' }],
    [{ added: true, running: false, extensions_off: true }, { add: false, has: 'extensions switched off' }]
  ])('%j', (offer, want) => {
    const row = gnomeExtensionRow(offer);
    if (want === null) return expect(row).toBeNull();
    expect(row.add).toBe(want.add);
    expect(row.text).toContain(want.has);
  });
});
