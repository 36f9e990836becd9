// The chat window's list of threads: which ones it lists, what a search
// finds, the day groups and what each row shows.
import { timeLocale } from '../locale.js';

// The companion's inbox and the agent's own thread are not chats to list.
const UNLISTED = new Set(['inbox', 'agent']);
const DAY_MS = 86_400_000;
const WEEK_MS = 604_800_000;
const PREVIEW_CHARS = 90;

export const listed = (t) => !!t && !UNLISTED.has(t.id);

/** The threads a search finds: the words in the title or in any message, case aside. */
export function matchThreads(threads, query) {
  const all = (threads ?? []).filter(listed);
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return all;
  return all.filter(
    (t) => String(t.title ?? '').toLowerCase().includes(q) || (t.messages ?? []).some((m) => String(m.content ?? '').toLowerCase().includes(q))
  );
}

function localMidnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** The threads by day (newest first), in the groups that have any. */
export function groupThreads(threads, now = Date.now()) {
  const midnight = localMidnight(now);
  const groups = [
    { label: 'Today', threads: [] },
    { label: 'Yesterday', threads: [] },
    { label: 'Previous 7 days', threads: [] },
    { label: 'Earlier', threads: [] }
  ];
  const sorted = [...(threads ?? [])].sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
  for (const t of sorted) {
    const at = t.updatedAt ?? 0;
    const k = at >= midnight ? 0 : at >= midnight - DAY_MS ? 1 : at >= midnight - WEEK_MS ? 2 : 3;
    groups[k].threads.push(t);
  }
  return groups.filter((g) => g.threads.length);
}

/** A row's time: the clock today, the weekday within the week, else the date. */
export function rowTime(at, now = Date.now(), locale = timeLocale()) {
  if (typeof at !== 'number' || !Number.isFinite(at)) return '';
  const midnight = localMidnight(now);
  const d = new Date(at);
  if (at >= midnight) return d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  if (at >= midnight - WEEK_MS) return d.toLocaleDateString(locale, { weekday: 'short' });
  return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

/** The last message with content, without its Markdown marks, on one line, cut to 90 characters. */
export function rowPreview(thread) {
  const last = [...(thread?.messages ?? [])].reverse().find((m) => String(m.content ?? '').trim());
  if (!last) return '';
  const flat = String(last.content).replace(/[*_`#>]/g, '').replace(/\s+/g, ' ').trim();
  return [...flat].slice(0, PREVIEW_CHARS).join('');
}
