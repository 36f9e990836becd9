// The timeline's days: the daemon's hourly chronicles grouped into morning,
// afternoon and evening, with the applications of each part, and the
// calendar that jumps to them.
import { dayText, daysBefore } from './stats.js';
import { dateText } from '../locale.js';

export const PARTS = Object.freeze([
  { id: 'evening', label: 'Evening' },
  { id: 'afternoon', label: 'Afternoon' },
  { id: 'morning', label: 'Morning' }
]);

export function partOfHour(h) {
  return h < 12 ? 'morning' : h < 18 ? 'afternoon' : 'evening';
}

/** The bullets of an hour's summary: marked lines when there are any, else every line. */
export function bulletsOf(summary) {
  const lines = String(summary ?? '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  const marked = lines.filter((l) => l.startsWith('-') || l.startsWith('•'));
  if (marked.length === 0) return lines;
  return marked.map((l) => l.replace(/^[-•]\s*/, '')).filter((l) => l !== '');
}

/** A date's label: "Today", "Yesterday", else weekday, month and day. */
export function dayLabel(date, now = new Date()) {
  if (date === dayText(now)) return 'Today';
  if (date === dayText(daysBefore(now, 1))) return 'Yesterday';
  const d = atNoon(date);
  if (!d) return date;
  return dateText(d, { weekday: 'long', month: 'long', day: 'numeric' });
}

export function shortDate(date) {
  const d = atNoon(date);
  return d ? dateText(d, { month: 'short', day: 'numeric' }) : date;
}

/** The date at 12:00 local time; null when it does not parse. */
export function atNoon(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date ?? ''));
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
}

/** Days from a `memory_timeline` answer, newest first. */
export function buildDays(answer, now = new Date()) {
  const blocks = new Map();
  const block = (date, part) => {
    const key = `${date}:${part}`;
    let b = blocks.get(key);
    if (!b) blocks.set(key, (b = { key, date, part, bullets: [], seconds: new Map() }));
    return b;
  };
  for (const a of Array.isArray(answer?.apps) ? answer.apps : []) {
    if (!a || typeof a.hour_ts !== 'number' || typeof a.app !== 'string') continue;
    const t = new Date(a.hour_ts * 1000);
    const b = block(dayText(t), partOfHour(t.getHours()));
    b.seconds.set(a.app, (b.seconds.get(a.app) ?? 0) + (Number(a.seconds) || 0));
  }
  for (const h of Array.isArray(answer?.hours) ? answer.hours : []) {
    const key = typeof h?.period_key === 'string' ? h.period_key : '';
    const at = key.indexOf('T');
    if (at < 0) continue;
    const date = key.slice(0, at);
    const hour = Number(key.slice(at + 1));
    if (!Number.isInteger(hour) || hour < 0 || hour > 23) continue;
    block(date, partOfHour(hour)).bullets.push(...bulletsOf(h.summary));
  }
  const byDate = new Map();
  for (const b of blocks.values()) {
    if (b.bullets.length === 0) continue;
    if (!byDate.has(b.date)) byDate.set(b.date, []);
    byDate.get(b.date).push(b);
  }
  return [...byDate.keys()]
    .sort()
    .reverse()
    .map((date) => ({
      date,
      label: dayLabel(date, now),
      blocks: PARTS.map((p) => byDate.get(date).find((b) => b.part === p.id))
        .filter(Boolean)
        .map((b) => ({
          key: b.key,
          label: PARTS.find((p) => p.id === b.part).label,
          bullets: b.bullets,
          apps: [...b.seconds.entries()]
            .map(([name, seconds]) => ({ name, seconds }))
            .sort((x, y) => y.seconds - x.seconds)
            .slice(0, 8)
        }))
    }));
}

/** The applications of a day, most seconds first. */
export function dayApps(day, limit = 6) {
  const sum = new Map();
  for (const b of day?.blocks ?? []) for (const a of b.apps) sum.set(a.name, (sum.get(a.name) ?? 0) + a.seconds);
  return [...sum.entries()]
    .map(([name, seconds]) => ({ name, seconds }))
    .sort((x, y) => y.seconds - x.seconds)
    .slice(0, limit);
}

export function appTooltip(app) {
  return `${app.name} · ${Math.max(1, Math.round(app.seconds / 60))} min`;
}

/** The day as text: the stored summary, else its blocks as bulleted lists. */
export function dayContext(day, summaryMarkdown) {
  if (typeof summaryMarkdown === 'string' && summaryMarkdown.trim() !== '') return summaryMarkdown;
  if (!day) return '';
  return day.blocks.map((b) => `${b.label}:\n${b.bullets.map((t) => `- ${t}`).join('\n')}`).join('\n\n');
}

/**
 * The calendar: the months from 30 days ago to this month, newest first,
 * each with its Monday-first weeks (only weeks with a day in range).
 */
export function calendarMonths(days, now = new Date()) {
  const have = new Set((days ?? []).map((d) => d.date));
  const first = daysBefore(now, 30);
  const from = dayText(first);
  const today = dayText(now);
  const months = [];
  for (let y = first.getFullYear(), m = first.getMonth(); y < now.getFullYear() || (y === now.getFullYear() && m <= now.getMonth()); ) {
    const count = new Date(y, m + 1, 0).getDate();
    const lead = (new Date(y, m, 1).getDay() + 6) % 7;
    const cells = [];
    for (let i = 0; i < lead; i++) cells.push(null);
    for (let d = 1; d <= count; d++) {
      const date = dayText(new Date(y, m, d));
      cells.push({ date, n: d, has: have.has(date), today: date === today, inRange: date >= from && date <= today });
    }
    while (cells.length % 7) cells.push(null);
    const weeks = [];
    for (let i = 0; i < cells.length; i += 7) {
      const week = cells.slice(i, i + 7);
      if (week.some((c) => c && c.inRange)) weeks.push(week);
    }
    months.push({ name: dateText(new Date(y, m, 1), { month: 'long', year: 'numeric' }), weeks });
    m += 1;
    if (m === 12) {
      m = 0;
      y += 1;
    }
  }
  return months.reverse();
}
