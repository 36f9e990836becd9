import { describe, it, expect } from 'vitest';
import {
  splitRules, scheduleText, nextFire, countdown, editorFor, checkinBody, reminderBody, withPrompt, ruleDays, toggleDay
} from './reminders.js';

const local = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi, 0).getTime() / 1000;

describe('reminders and check-ins', () => {
  it('lists check-ins apart from reminders, and hides a reminder that fired and was switched off', () => {
    const rules = [
      { rule_id: 'a', schedule_kind: 'daily', enabled: true },
      { rule_id: 'b', schedule_kind: 'once', last_fired_at: 10, enabled: false },
      { rule_id: 'c', schedule_kind: 'once', last_fired_at: 10, enabled: true },
      { rule_id: 'd', schedule_kind: 'once', last_fired_at: null, enabled: false }
    ];
    const { checkins, reminders } = splitRules(rules);
    expect(checkins.map((r) => r.rule_id)).toEqual(['a']);
    expect(reminders.map((r) => r.rule_id)).toEqual(['c', 'd']);
  });

  it('reads schedules', () => {
    const rows = [
      [{ schedule_kind: 'interval', interval_minutes: 90 }, 'Every 90 min'],
      [{ schedule_kind: 'interval', interval_minutes: 120 }, 'Every 2 hours'],
      [{ schedule_kind: 'interval', interval_minutes: 60 }, 'Every 1 hour'],
      [{ schedule_kind: 'weekly', days_of_week: '[1,3,9]', hour: 9, minute: 5 }, /^Mon, Wed, \? at 9:05/],
      [{ schedule_kind: 'weekly', days_of_week: 'not json', hour: 9, minute: 0 }, /^Weekly at /],
      [{ schedule_kind: 'once' }, 'Once']
    ];
    for (const [rule, want] of rows) expect(scheduleText(rule)).toMatch(want);
    expect(ruleDays({ days_of_week: '[1,"x",2]' })).toEqual([1, 2]);
    expect(ruleDays({ days_of_week: '{"a":1}' })).toEqual([]);
  });

  it('finds the next firing', () => {
    const now = local(2026, 12, 14, 12, 0); // a Monday
    const rows = [
      // 3-hour step, last fired 10 hours ago: the next step after now is last + 12 hours.
      [{ schedule_kind: 'interval', interval_minutes: 180, last_fired_at: now - 36000 }, now - 36000 + 12 * 3600],
      [{ schedule_kind: 'interval', interval_minutes: 0, last_fired_at: null }, now + 60],
      // Monday only, after its time on a Monday: next Monday.
      [{ schedule_kind: 'weekly', days_of_week: '[1]', hour: 9, minute: 0 }, local(2026, 12, 21, 9, 0)],
      [{ schedule_kind: 'daily', hour: 13, minute: 30 }, local(2026, 12, 14, 13, 30)],
      [{ schedule_kind: 'weekdays', hour: 8, minute: 0 }, local(2026, 12, 15, 8, 0)],
      [{ schedule_kind: 'weekly', days_of_week: '[]', hour: 8, minute: 0 }, null],
      [{ schedule_kind: 'once', fire_at: 42 }, 42]
    ];
    for (const [rule, want] of rows) expect(nextFire(rule, now)).toBe(want);
    // Friday evening: weekdays skip to Monday.
    expect(nextFire({ schedule_kind: 'weekdays', hour: 8, minute: 0 }, local(2026, 12, 18, 20, 0))).toBe(local(2026, 12, 21, 8, 0));
  });

  it('counts down', () => {
    const rows = [[0, 'due now'], [-5, 'due now'], [9, 'in 9s'], [61, 'in 1m 1s'], [3 * 3600 + 120, 'in 3h 2m'], [2 * 86400 + 3600, 'in 2d 1h']];
    for (const [s, want] of rows) expect(countdown(s)).toBe(want);
  });

  it('builds check-in bodies and says what is missing', () => {
    const base = { ...editorFor(null), name: ' Standup ', prompt: ' Ask what I plan ' };
    expect(checkinBody({ ...base, name: ' ' })).toEqual({ error: 'Give it a name.' });
    expect(checkinBody({ ...base, prompt: '' })).toEqual({ error: 'Add a prompt to run.' });
    expect(checkinBody({ ...base, repeat: 'weekly' })).toEqual({ error: 'Pick at least one day.' });
    expect(checkinBody({ ...base, repeat: 'weekly', days: toggleDay(toggleDay([], 5), 2), time: '07:30' }, 'r1').body).toEqual({
      label: 'Standup', prompt: 'Ask what I plan', schedule_kind: 'weekly', hour: 7, minute: 30, interval_minutes: 0,
      days_of_week: '[2,5]', fire_at: null, rule_id: 'r1'
    });
    expect(checkinBody({ ...base, repeat: 'interval', interval: 0, time: '07:30' }).body).toMatchObject({
      hour: 0, minute: 0, interval_minutes: 1, days_of_week: ''
    });
    // A one-off rule opens as a daily one; interval 0 opens as 60.
    expect(editorFor({ label: 'x', prompt: 'y', schedule_kind: 'once', hour: 7, minute: 5, interval_minutes: 0 })).toEqual({
      name: 'x', prompt: 'y', repeat: 'daily', time: '07:05', days: [], interval: 60
    });
  });

  it('builds reminder bodies only for a future, readable time', () => {
    const now = new Date(2026, 11, 14, 12, 0).getTime();
    const f = { name: 'Dentist', text: 'Call the dentist', when: '2026-12-14T15:00' };
    expect(reminderBody({ ...f, text: '' }, now)).toEqual({ error: 'What should Tarnwick remind you?' });
    expect(reminderBody({ ...f, when: '' }, now)).toEqual({ error: 'Pick a date and time.' });
    expect(reminderBody({ ...f, when: 'soon' }, now)).toEqual({ error: "That date didn't parse." });
    expect(reminderBody({ ...f, when: '2026-12-14T11:00' }, now)).toEqual({ error: 'Pick a time in the future.' });
    expect(reminderBody(f, now).body).toEqual({
      label: 'Dentist', prompt: 'Call the dentist', schedule_kind: 'once', fire_at: local(2026, 12, 14, 15, 0),
      hour: 0, minute: 0, interval_minutes: 0, days_of_week: ''
    });
  });

  it('stores an empty prompt when the built-in prompt equals the default', () => {
    const s = { morning: { enabled: true, time: '08:45', prompt: 'x', default_prompt: 'Recap my day.' } };
    expect(withPrompt(s, 'morning', '  Recap my day. ').morning.prompt).toBe('');
    expect(withPrompt(s, 'morning', ' Be brief. ').morning.prompt).toBe('Be brief.');
  });
});
