import { describe, it, expect, beforeEach } from 'vitest';
import {
  rangeTotals, heatMap, rankPlaces, rankCategories, isBrowser, registrableLabel, duration, hoursWorked, barWidth,
  greetingName, reportFrom, createIconCache
} from './stats.js';
import { sourceLabel, openTarget, contextLine, dueChip, labelHue, relativeTime, daemonStatus, closedRecord } from './loops.js';
import { bulletsOf, buildDays, calendarMonths, dayContext } from './timeline.js';
import { reportSummary, resultLine, readAnswer } from './importing.js';
import { toUiMessages } from './daychat.js';
import { writeSummary, readSummary, summarizedDates, writeChat, readChat, deleteChat, CAP } from './daystore.js';

const now = new Date(2026, 5, 17, 15, 0); // Wednesday 17 June 2026, 15:00 local

describe('activity statistics', () => {
  const stats = {
    rewrites_total: 10, chats_total: 2, voice_notes_total: 1, edits_total: 0, mcp_calls_total: 4,
    day_counts: [
      { d: '2026-06-17', n: 3, rewrites: 2, chats: 1 },
      { d: '2026-06-11', n: 100, rewrites: 100 },
      { d: '2026-06-10', n: 7, edits: 7 },
      { d: '2026-05-01', n: 1, mcp_calls: 1 }
    ]
  };

  it.each([
    ['today', 3],
    ['week', 103],
    ['month', 110],
    ['all', 17]
  ])('range %s counts %i actions', (range, actions) => expect(rangeTotals(stats, range, now).actions).toBe(actions));

  it('counts nothing without statistics', () => expect(rangeTotals(null, 'all', now).actions).toBe(0));

  it('lays the heat map out in 20 Monday-first weeks with levels against the busiest day', () => {
    const weeks = heatMap(stats, true, now);
    expect(weeks).toHaveLength(20);
    expect(weeks.every((w) => w.length === 7)).toBe(true);
    const cells = weeks.flat();
    expect(new Date(cells[0].date + 'T12:00').getDay()).toBe(1);
    const at = (d) => cells.find((c) => c.date === d);
    expect(at('2026-06-11').level).toBe(4);
    expect(at('2026-06-17')).toMatchObject({ level: 1, today: true }); // 3 of 100 is still level 1
    expect(at('2026-06-18').level).toBe(-1);
    expect(at('2026-06-12').level).toBe(0);
    expect(heatMap(stats, false, now).flat().every((c) => c.level <= 0)).toBe(true);
  });

  it.each([
    ['Firefox', true], ['firefox developer edition', true], ['Google Chrome', true], ['Arc', true],
    ['GNOME Web', true], ['Some Browser', true], ['Slack', false], ['Minecraft', false], ['', false]
  ])('%s is a browser: %s', (name, want) => expect(isBrowser(name)).toBe(want));

  it.each([
    ['www.slack.com', 'slack'], ['app.slack.com', 'slack'], ['github.com', 'github'], ['localhost', '']
  ])('registrable label of %s is %s', (d, want) => expect(registrableLabel(d)).toBe(want));

  it('ranks places without browsers, drops sites named like apps, and falls back to browsers', () => {
    const r = rankPlaces({
      apps: [{ name: 'Firefox', minutes: 500 }, { name: 'Slack', minutes: 50 }, { name: 'Notion' }],
      domains: [{ name: 'www.slack.com', minutes: 40 }, { name: 'docs.rs', minutes: 60 }, { name: 'a:b.c', minutes: 9 }, { name: '.x.com', minutes: 9 }]
    });
    expect(r.rows.map((x) => x.name)).toEqual(['docs.rs', 'Slack']);
    expect(r.total).toBe(550);
    // A browser's time is shown by its sites, a page served on this machine
    // among them.
    expect(
      rankPlaces({
        apps: [{ name: 'Chromium', minutes: 2 }, { name: 'Mousepad', minutes: 1 }],
        domains: [{ name: '127.0.0.1:41234', minutes: 2 }, { name: 'localhost:5173', minutes: 1 }, { name: '[::1]:8080', minutes: 1 },
          { name: 'localhost', minutes: 5 }, { name: 'editor:', minutes: 5 }, { name: 'a b.c', minutes: 5 }]
      }).rows.map((x) => x.name)
    ).toEqual(['127.0.0.1:41234', 'Mousepad', 'localhost:5173', '[::1]:8080']);
    expect(rankPlaces({ apps: [{ name: 'Chromium', minutes: 5 }], total_minutes: 9 })).toEqual({
      rows: [{ name: 'Chromium', minutes: 5, kind: 'app' }],
      total: 9
    });
  });

  it('ranks categories with projects summed and the rest unclassified', () => {
    expect(
      rankCategories({
        projects: [
          { project: 'A', kind: 'project', seconds: 600 },
          { project: 'B', kind: 'project', seconds: 1200 },
          { project: 'Mail', kind: 'category', seconds: 900 },
          { project: 'Misc', kind: 'other', seconds: 3000 },
          { project: 'Tiny', kind: 'category', seconds: 20 }
        ]
      })
    ).toEqual([
      { name: 'Misc', minutes: 50, kind: 'unclassified' },
      { name: 'Projects', minutes: 30, kind: 'project' },
      { name: 'Mail', minutes: 15, kind: 'category' }
    ]);
    expect(reportFrom('all', now)).toBe('2015-01-01');
    expect(reportFrom('week', now)).toBe('2026-06-11');
  });

  it('formats durations, hours, bars and the greeting name', () => {
    expect([duration(59), duration(60), duration(135)]).toEqual(['59m', '1h 0m', '2h 15m']);
    expect([hoursWorked(undefined), hoursWorked(45), hoursWorked(150)]).toEqual(['…', '45m', '3h']);
    expect([barWidth(1, 100), barWidth(50, 100), barWidth(5, 0)]).toEqual([8, 50, 0]);
    expect(['jane.doe@x.io', 'bob-smith@x', 'al+tag@x', '', null].map(greetingName)).toEqual(['Jane', 'Bob', 'Al', '', '']);
  });

  it('asks app icons again after a failure but a favicon only once', async () => {
    const asked = { apps: [], sites: [] };
    let failApps = true;
    const cache = createIconCache({
      apps: async (n) => {
        asked.apps.push(n);
        if (failApps) throw new Error('no');
        return { Slack: 'data:slack' };
      },
      sites: async (d) => {
        asked.sites.push(d);
        throw new Error('no');
      }
    });
    await cache.apps(['Slack', 'Slack', '']);
    failApps = false;
    await cache.apps(['Slack']);
    await cache.sites(['a.com']);
    await cache.sites(['a.com']);
    expect(asked).toEqual({ apps: [['Slack'], ['Slack']], sites: [['a.com']] });
    expect(cache.get().app.Slack).toBe('data:slack');
  });
});

describe('to-do sources', () => {
  it.each([
    [{ app: 'Firefox', url: 'https://www.mail.google.com/x' }, 'Gmail', { url: 'https://www.mail.google.com/x' }],
    [{ app: 'Firefox', url: 'https://eu.notion.so/p' }, 'Notion', { url: 'https://eu.notion.so/p' }],
    [{ app: 'Firefox', url: 'http://example.com' }, 'Firefox', null],
    [{ app: 'Slack', url: 'https://app.slack.com/client/T01ABC/C02XYZ' }, 'Slack', { url: 'slack://channel?team=T01ABC&id=C02XYZ', web: 'https://app.slack.com/client/T01ABC/C02XYZ' }],
    [{ app: 'microsoft outlook' }, 'Outlook', null],
    [{ app: 'visual studio code', url: 'https://github.com/a' }, 'Visual Studio Code', { url: 'https://github.com/a' }]
  ])('%j reads as %s and opens %j', (source, label, target) => {
    expect(sourceLabel(source)).toBe(label);
    expect(openTarget(source)).toEqual(target);
  });

  it('shows an explanation unless it only repeats the summary, then the evidence quoted', () => {
    expect(contextLine({ summary: 'Send the deck', explanation: 'send  THE deck!', evidence: 'I will send it' })?.text).toBe(
      '“I will send it”'
    );
    expect(contextLine({ summary: 'Send the deck', explanation: 'Asked by Ann' })?.text).toBe('Asked by Ann');
    expect(contextLine({ summary: 'x', explanation: 'x', evidence: 'x' })).toBeNull();
  });

  it('styles the due chip by what is left and hashes labels like the other pages', () => {
    const t = now.getTime();
    expect(dueChip({ due_at: t / 1000 - 60 }, t).style).toBe('overdue');
    expect(dueChip({ due_at: t / 1000 + 3600 }, t).style).toBe('soon');
    expect(dueChip({ due_at: t / 1000 + 2 * 86400 }, t).style).toBe('later');
    expect(dueChip({}, t)).toBeNull();
    expect([labelHue(''), labelHue('a'), labelHue('Slack')]).toEqual([0, 97, (() => {
      let h = 0;
      for (const c of 'Slack') h = (Math.imul(h, 31) + c.charCodeAt(0)) >>> 0;
      return h % 360;
    })()]);
  });

  it.each([
    [30_000, 'just now'], [5 * 60_000, '5 minutes ago'], [60 * 60_000, '1 hour ago'], [5 * 3600_000, '5 hours ago'],
    [30 * 3600_000, 'yesterday'], [4 * 86400_000, '4 days ago'], [20 * 86400_000, '3 weeks ago']
  ])('%i ms ago reads %s', (ago, want) => expect(relativeTime(now.getTime() - ago, now.getTime())).toBe(want));

  it('reads the daemon status of an error and the undo record of a close', () => {
    expect([daemonStatus('daemon 409: stale'), daemonStatus('timed out')]).toEqual([409, null]);
    expect(closedRecord({ loop_id: 'a', state_revision: 3 }, {})).toMatchObject({ loop_id: 'a', state_revision: 4 });
    expect(closedRecord({ loop_id: 'a', state_revision: 3 }, { id: 'b', revision: 9 })).toMatchObject({ loop_id: 'b', state_revision: 9 });
  });
});

describe('timeline days', () => {
  it.each([
    ['- one\n- two\n', ['one', 'two']],
    ['plain\n\n second ', ['plain', 'second']],
    ['intro\n• only this\nafter', ['only this']]
  ])('bullets of %j', (summary, want) => expect(bulletsOf(summary)).toEqual(want));

  it('groups hours into parts, newest day first, and leaves out days without text', () => {
    const ts = (d, h) => Math.floor(new Date(2026, 5, d, h).getTime() / 1000);
    const days = buildDays(
      {
        hours: [
          { period_key: '2026-06-17T08', summary: '- a' },
          { period_key: '2026-06-17T19', summary: '- b' },
          { period_key: '2026-06-16T12', summary: '' },
          { period_key: '2026-06-15', summary: '- no hour' }
        ],
        apps: [
          { hour_ts: ts(17, 8), app: 'Code', seconds: 100 },
          { hour_ts: ts(17, 9), app: 'Code', seconds: 50 },
          { hour_ts: ts(16, 12), app: 'Slack', seconds: 900 }
        ]
      },
      now
    );
    expect(days.map((d) => [d.date, d.label, d.blocks.map((b) => b.label)])).toEqual([
      ['2026-06-17', 'Today', ['Evening', 'Morning']]
    ]);
    expect(days[0].blocks[1].apps).toEqual([{ name: 'Code', seconds: 150 }]);
    expect(dayContext(days[0], null)).toBe('Evening:\n- b\n\nMorning:\n- a');
    expect(dayContext(days[0], '# Stored')).toBe('# Stored');
  });

  it('lists the calendar months newest first with only weeks in range', () => {
    const months = calendarMonths([{ date: '2026-06-01' }], new Date(2026, 5, 10));
    expect(months).toHaveLength(2);
    expect(months[0].name).toMatch(/June/);
    const june1 = months[0].weeks.flat().find((c) => c && c.date === '2026-06-01');
    expect(june1).toMatchObject({ has: true, inRange: true });
    // 10 May is out of range: its week (May 4-10) is not shown.
    expect(months[1].weeks.flat().some((c) => c && c.date === '2026-05-04')).toBe(false);
    expect(months[1].weeks.flat().find((c) => c && c.date === '2026-05-11')).toMatchObject({ inRange: true });
  });
});

describe('import texts and chat messages', () => {
  it('summarises reports and reads answers', () => {
    expect(reportSummary({ conversations: 1, turns: 12, documents: 2 })).toBe('1 conversation (12 messages) and 2 notes');
    expect(reportSummary({ documents: 1 })).toBe('1 note');
    expect(reportSummary({})).toBe('nothing importable found');
    expect(resultLine({ source: 'obsidian', documents: 3, snapshots_new: 1, skipped: 2 }, false)).toBe(
      'Imported 3 notes from obsidian: 1 new memory, 2 skipped. Ask Tarnwick about it any time.'
    );
    expect(readAnswer({ ok: false })).toEqual({ error: 'import failed' });
    expect(readAnswer({ ok: true, state: 'failed', error: 'bad zip' })).toEqual({ error: 'bad zip' });
    expect(readAnswer({ ok: true, state: 'done' })).toEqual({ error: 'import finished without a report' });
  });

  it('quotes an attachment above the question and keeps the last 60 messages', () => {
    expect(toUiMessages([{ role: 'user', content: 'Q?', attachment: 'a\nb\nc' }])).toEqual([
      { role: 'user', content: 'Selected text:\n> a\n> b\n> c\n\nQ?' }
    ]);
    const many = Array.from({ length: 70 }, (_, i) => ({ role: 'user', content: String(i) }));
    expect(toUiMessages(many).map((m) => m.content)[0]).toBe('10');
  });
});

describe('day stores', () => {
  beforeEach(() => {
    const m = new Map();
    globalThis.window = {
      localStorage: { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) }
    };
  });

  it('keeps the newest 120 dates and reads a broken store as empty', () => {
    for (let i = 0; i <= CAP; i++) {
      const d = new Date(2026, 0, 1 + i);
      writeSummary({ date: `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`, markdown: `day ${i}`, generatedAt: i });
    }
    expect(summarizedDates().size).toBe(CAP);
    expect(readSummary('2026-01-01')).toBeNull();
    writeSummary({ date: '2030-01-01', markdown: '', generatedAt: 0 });
    expect(readSummary('2030-01-01')).toBeNull();
    window.localStorage.setItem('tarnwick.daychats.v1', '[not json');
    expect(readChat('2026-01-01')).toEqual([]);
    writeChat('2026-01-01', [{ role: 'user', content: 'hi', thinking: true, attachment: 'x' }]);
    expect(readChat('2026-01-01')).toEqual([{ role: 'user', content: 'hi', attachment: 'x' }]);
    deleteChat('2026-01-01');
    expect(readChat('2026-01-01')).toEqual([]);
  });
});
