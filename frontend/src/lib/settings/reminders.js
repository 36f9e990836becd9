// The reminders page's reading of the daemon's scheduled rules: which list a
// rule belongs to, how its schedule reads, when it fires next, and the
// bodies the editors send.
import { dateText } from '../locale.js';

export const REPEATS = Object.freeze([
  { value: 'daily', label: 'Every day' },
  { value: 'weekdays', label: 'Weekdays' },
  { value: 'weekly', label: 'Certain days' },
  { value: 'interval', label: 'Every few hours' }
]);

export const DAYS = Object.freeze(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);

export const BUILTINS = Object.freeze([
  { key: 'morning', title: 'Morning brief', description: "Yesterday's recap and a look at the day ahead.", time: '08:45' },
  { key: 'evening', title: 'Evening wrap', description: "How the day went, while it's still fresh.", time: '16:45' }
]);

/** The weekdays of a rule (1 = Monday … 7 = Sunday); unreadable text is none. */
export function ruleDays(rule) {
  let v;
  try {
    v = JSON.parse(String(rule?.days_of_week ?? ''));
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v.filter((n) => typeof n === 'number' && Number.isFinite(n));
}

/** Check-ins (every repeating rule) and the one-off reminders still worth listing. */
export function splitRules(rules) {
  const list = Array.isArray(rules) ? rules : [];
  return {
    checkins: list.filter((r) => r.schedule_kind !== 'once'),
    reminders: list.filter((r) => r.schedule_kind === 'once' && !(r.last_fired_at != null && !r.enabled))
  };
}

const two = (n) => String(n).padStart(2, '0');

/** A local clock time, numeric hour and two-digit minute. */
export function clockText(hour, minute) {
  return dateText(new Date(2000, 0, 1, hour, minute), { hour: 'numeric', minute: '2-digit' });
}

/** A local instant with short weekday, month, day, hour and minute. */
export function whenText(unixSeconds) {
  return dateText(unixSeconds * 1000, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit'
  });
}

/** How a rule's schedule reads. */
export function scheduleText(rule) {
  const time = clockText(Number(rule.hour) || 0, Number(rule.minute) || 0);
  switch (rule.schedule_kind) {
    case 'daily':
      return `Every day at ${time}`;
    case 'weekdays':
      return `Weekdays at ${time}`;
    case 'weekly': {
      const days = ruleDays(rule);
      const names = days.length ? days.map((n) => DAYS[n - 1] ?? '?').join(', ') : 'Weekly';
      return `${names} at ${time}`;
    }
    case 'interval': {
      const m = Number(rule.interval_minutes) || 0;
      if (m >= 60 && m % 60 === 0) {
        const hours = m / 60;
        return `Every ${hours} hour${hours === 1 ? '' : 's'}`;
      }
      return `Every ${m} min`;
    }
    case 'once':
      return rule.fire_at != null ? `Once · ${whenText(rule.fire_at)}` : 'Once';
    default:
      return '';
  }
}

/** Monday 1 … Sunday 7 of a local date. */
function isoWeekday(date) {
  return ((date.getDay() + 6) % 7) + 1;
}

/** The next firing in Unix seconds after `now` (seconds), or null. */
export function nextFire(rule, now) {
  if (rule.schedule_kind === 'once') return rule.fire_at ?? null;
  if (rule.schedule_kind === 'interval') {
    const step = Math.max(1, Number(rule.interval_minutes) || 0) * 60;
    const base = rule.last_fired_at ?? now;
    let next = base + step;
    if (next < now) next = base + Math.ceil((now - base) / step) * step;
    return next;
  }
  const days = rule.schedule_kind === 'weekly' ? ruleDays(rule) : null;
  const today = new Date(now * 1000);
  for (let d = 0; d <= 7; d++) {
    const at = new Date(today.getFullYear(), today.getMonth(), today.getDate() + d, Number(rule.hour) || 0, Number(rule.minute) || 0, 0);
    const t = at.getTime() / 1000;
    if (t <= now) continue;
    const wd = isoWeekday(at);
    const match =
      rule.schedule_kind === 'daily' ? true : rule.schedule_kind === 'weekdays' ? wd <= 5 : days !== null && days.includes(wd);
    if (match) return t;
  }
  return null;
}

/** "due now", "in 2d 3h", "in 4h 5m", "in 6m 7s", "in 8s". */
export function countdown(secondsLeft) {
  const s = Math.floor(secondsLeft);
  if (s <= 0) return 'due now';
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  if (days > 0) return `in ${days}d ${hours}h`;
  if (hours > 0) return `in ${hours}h ${minutes}m`;
  if (minutes > 0) return `in ${minutes}m ${seconds}s`;
  return `in ${seconds}s`;
}

/** The check-in editor's fields for a rule, or for a new one. */
export function editorFor(rule) {
  if (!rule) return { name: '', prompt: '', repeat: 'daily', time: '09:00', days: [], interval: 60 };
  return {
    name: rule.label ?? '',
    prompt: rule.prompt ?? '',
    repeat: rule.schedule_kind === 'once' ? 'daily' : rule.schedule_kind,
    time: `${two(Number(rule.hour) || 0)}:${two(Number(rule.minute) || 0)}`,
    days: [...ruleDays(rule)].sort((a, b) => a - b),
    interval: Number(rule.interval_minutes) || 60
  };
}

/** The day list with one day switched, sorted. */
export function toggleDay(days, day) {
  const next = days.includes(day) ? days.filter((d) => d !== day) : [...days, day];
  return next.sort((a, b) => a - b);
}

/** The check-in body to send, or {error} for the first problem. */
export function checkinBody(f, ruleId = null) {
  const label = String(f.name ?? '').trim();
  const prompt = String(f.prompt ?? '').trim();
  if (!label) return { error: 'Give it a name.' };
  if (!prompt) return { error: 'Add a prompt to run.' };
  if (f.repeat === 'weekly' && f.days.length === 0) return { error: 'Pick at least one day.' };
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(f.time ?? ''));
  const interval = f.repeat === 'interval';
  const body = {
    label,
    prompt,
    schedule_kind: f.repeat,
    hour: interval || !m ? 0 : Number(m[1]),
    minute: interval || !m ? 0 : Number(m[2]),
    interval_minutes: interval ? Math.max(1, Math.floor(Number(f.interval) || 0)) : 0,
    days_of_week: f.repeat === 'weekly' ? JSON.stringify([...f.days].sort((a, b) => a - b)) : '',
    fire_at: null
  };
  if (ruleId) body.rule_id = ruleId;
  return { body };
}

/** The date-time field's value an hour from `nowMs`, seconds dropped. */
export function inAnHour(nowMs) {
  const d = new Date(nowMs + 3600_000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The one-off reminder body to send, or {error}. */
export function reminderBody(f, nowMs) {
  const label = String(f.name ?? '').trim();
  const prompt = String(f.text ?? '').trim();
  if (!label) return { error: 'Give it a name.' };
  if (!prompt) return { error: 'What should Tarnwick remind you?' };
  if (!f.when) return { error: 'Pick a date and time.' };
  const t = new Date(f.when).getTime();
  if (!Number.isFinite(t)) return { error: "That date didn't parse." };
  if (t <= nowMs) return { error: 'Pick a time in the future.' };
  return {
    body: {
      label,
      prompt,
      schedule_kind: 'once',
      fire_at: Math.floor(t / 1000),
      hour: 0,
      minute: 0,
      interval_minutes: 0,
      days_of_week: ''
    }
  };
}

/** The built-in settings with a new custom prompt: empty when it equals the default. */
export function withPrompt(settings, key, draft) {
  const entry = settings[key] ?? {};
  const text = String(draft ?? '').trim();
  const prompt = text === String(entry.default_prompt ?? '').trim() ? '' : text;
  return { ...settings, [key]: { ...entry, prompt } };
}
