// The to-do card's reading of open loops: where each came from, what opens
// it, its context line, due chip and age.
import { isBrowser } from './stats.js';
import { dateText } from '../locale.js';

const HOSTS = [
  ['mail.google.com', 'Gmail'],
  ['calendar.google.com', 'Google Calendar'],
  ['docs.google.com', 'Google Docs'],
  ['app.slack.com', 'Slack'],
  ['linkedin.com', 'LinkedIn'],
  ['outlook.office.com', 'Outlook'],
  ['outlook.live.com', 'Outlook'],
  ['notion.so', 'Notion'],
  ['github.com', 'GitHub'],
  ['web.whatsapp.com', 'WhatsApp']
];
const APPS = { whatsapp: 'WhatsApp', chatgpt: 'ChatGPT', linkedin: 'LinkedIn', 'microsoft outlook': 'Outlook', 'zoom.us': 'Zoom' };

function httpsUrl(text) {
  try {
    const u = new URL(String(text ?? ''));
    return u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

/** The site a browser source was on, without a leading www; null otherwise. */
export function sourceHost(source) {
  if (!source || !isBrowser(source.app)) return null;
  const u = httpsUrl(source.url);
  if (!u) return null;
  return u.hostname.replace(/^www\./, '');
}

export function sourceLabel(source) {
  const host = sourceHost(source);
  if (host) {
    const hit = HOSTS.find(([h]) => host === h || host.endsWith('.' + h));
    return hit ? hit[1] : host;
  }
  const app = String(source?.app ?? '').trim();
  if (app === '') return '';
  const known = APPS[app.toLowerCase()];
  if (known) return known;
  return app.replace(/(^|\s)(\S)/g, (_, sp, c) => sp + c.toUpperCase());
}

const SLACK = /^\/client\/(T[A-Z0-9]+)\/([CDG][A-Z0-9]+)/;

/**
 * What "Open" opens: {url}, or null. A Slack channel opens in the Slack
 * program; `web` is its address in the browser, for a desktop without it.
 */
export function openTarget(source) {
  if (!source) return null;
  if (isBrowser(source.app)) return sourceHost(source) ? { url: source.url } : null;
  const u = httpsUrl(source.url);
  if (u && u.hostname === 'app.slack.com') {
    const m = SLACK.exec(u.pathname);
    if (m) return { url: `slack://channel?team=${m[1]}&id=${m[2]}`, web: source.url };
  }
  if (u) return { url: source.url };
  return null;
}

const collapse = (t) => String(t ?? '').replace(/\s+/g, ' ').trim();
const norm = (t) => String(t ?? '').toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

/** The line under a loop's summary: its explanation, else its evidence in quotes. */
export function contextLine(loop) {
  const explanation = collapse(loop?.explanation);
  const evidence = collapse(loop?.evidence);
  const summary = norm(loop?.summary);
  const tooltip = [loop?.explanation, loop?.evidence].filter((t) => typeof t === 'string' && t !== '').join('\n\n');
  if (explanation !== '' && norm(explanation) !== summary) return { text: explanation, tooltip };
  if (evidence !== '' && norm(evidence) !== summary) return { text: `“${evidence}”`, tooltip };
  return null;
}

/** The due chip: {style, text} or null without a due time. */
export function dueChip(loop, now = Date.now()) {
  if (typeof loop?.due_at !== 'number') return null;
  const left = loop.due_at * 1000 - now;
  const style = left < 0 ? 'overdue' : left < 86_400_000 ? 'soon' : 'later';
  const d = new Date(loop.due_at * 1000);
  const text = loop.due_date_only
    ? dateText(d, { month: 'short', day: 'numeric' })
    : dateText(d, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  return { style, text: `Due ${text}` };
}

/** Hue of a letter avatar. */
export function labelHue(label) {
  let h = 0;
  const s = String(label ?? '');
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return h % 360;
}

/** "just now", "5 minutes ago", "3 hours ago", "yesterday", "4 days ago", "2 weeks ago", "Jan 5". */
export function relativeTime(instant, now = Date.now()) {
  const t = instant instanceof Date ? instant.getTime() : typeof instant === 'number' ? instant : Date.parse(instant);
  if (!Number.isFinite(t)) return '';
  const minutes = Math.max(0, Math.round((now - t) / 60_000));
  if (minutes < 2) return 'just now';
  if (minutes < 60) return `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} ${hours === 1 ? 'hour' : 'hours'} ago`;
  const days = Math.round(hours / 24);
  if (days === 1) return 'yesterday';
  if (days < 14) return `${days} days ago`;
  const weeks = Math.round(days / 7);
  if (weeks < 9) return `${weeks} weeks ago`;
  return dateText(t, { month: 'short', day: 'numeric' });
}

/** The three-digit status after "daemon " in an error text, or null. */
export function daemonStatus(error) {
  const m = /daemon (\d{3})/.exec(String(error ?? ''));
  return m ? Number(m[1]) : null;
}

/** What undo needs of a closed loop, from the update's answer. */
export function closedRecord(loop, answer) {
  return {
    ...loop,
    loop_id: answer && answer.id != null ? answer.id : loop.loop_id,
    state_revision:
      answer && typeof answer.revision === 'number' ? answer.revision : (Number(loop.state_revision) || 0) + 1
  };
}
