// The home page's activity figures: ranges, totals, the 20-week heat map and
// the rankings of places and categories, computed from the daemon's answers.
import { numberText } from '../locale.js';

export const RANGES = Object.freeze([
  { id: 'all', label: 'All time', days: 3650, offset: null },
  { id: 'month', label: 'Last 30 days', days: 30, offset: 29 },
  { id: 'week', label: 'Last 7 days', days: 7, offset: 6 },
  { id: 'today', label: 'Today', days: 1, offset: 0 }
]);

export const FEATURES = Object.freeze([
  { key: 'rewrites', total: 'rewrites_total', label: 'Rewrites', page: 'rewrite' },
  { key: 'chats', total: 'chats_total', label: 'Chats', page: 'aquarium' },
  { key: 'voice_notes', total: 'voice_notes_total', label: 'Voice notes', page: 'dictation' },
  { key: 'edits', total: 'edits_total', label: 'Edits', page: 'editmode' },
  { key: 'mcp_calls', total: 'mcp_calls_total', label: 'MCP calls', page: 'mcp' }
]);

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const pad = (n) => String(n).padStart(2, '0');

/** A local date as "YYYY-MM-DD". */
export function dayText(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Local midnight of `now` minus `days` days. */
export function daysBefore(now, days) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - days);
}

export function range(id) {
  return RANGES.find((r) => r.id === id) ?? RANGES[3];
}

/** The range's start (local midnight) and `since` in Unix seconds; none for all. */
export function rangeStart(id, now = new Date()) {
  const r = range(id);
  if (r.offset === null) return { start: null, since: null };
  const start = daysBefore(now, r.offset);
  return { start, since: Math.floor(start.getTime() / 1000) };
}

/** Totals per feature and the action sum for a range; zeros without statistics. */
export function rangeTotals(stats, id, now = new Date()) {
  const out = Object.fromEntries(FEATURES.map((f) => [f.key, 0]));
  if (stats && typeof stats === 'object') {
    if (id === 'all') {
      for (const f of FEATURES) out[f.key] = num(stats[f.total]);
    } else {
      const from = dayText(rangeStart(id, now).start);
      for (const e of Array.isArray(stats.day_counts) ? stats.day_counts : []) {
        if (!e || typeof e.d !== 'string' || e.d < from) continue;
        for (const f of FEATURES) out[f.key] += num(e[f.key]);
      }
    }
  }
  out.actions = FEATURES.reduce((s, f) => s + out[f.key], 0);
  return out;
}

/** The heat map: 20 columns (weeks, Monday first) of 7 cells. */
export function heatMap(stats, reachable, now = new Date()) {
  const weekday = (now.getDay() + 6) % 7;
  const first = daysBefore(now, weekday + 133);
  const today = dayText(now);
  const byDay = new Map();
  if (reachable && stats && Array.isArray(stats.day_counts)) {
    for (const e of stats.day_counts) if (e && typeof e.d === 'string') byDay.set(e.d, e);
  }
  const days = [];
  for (let i = 0; i < 140; i++) {
    const d = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
    days.push(dayText(d));
  }
  let max = 0;
  for (const d of days) max = Math.max(max, num(byDay.get(d)?.n));
  const cells = days.map((date) => {
    const e = byDay.get(date);
    const n = num(e?.n);
    let level;
    if (date > today) level = -1;
    else if (n === 0 || max === 0) level = 0;
    else level = Math.min(4, Math.max(1, Math.ceil((n / max) * 4)));
    return { date, n, rewrites: num(e?.rewrites), chats: num(e?.chats), today: date === today, level };
  });
  const weeks = [];
  for (let w = 0; w < 20; w++) weeks.push(cells.slice(w * 7, w * 7 + 7));
  return weeks;
}

export function cellTooltip(cell) {
  if (cell.level < 0) return '';
  return `${cell.n} action${cell.n === 1 ? '' : 's'}`;
}

const BROWSERS = new Set(
  ('arc,atlas,chatgpt atlas,chrome,chrome canary,chromium,comet,dia,edge,epiphany,falkon,gnome web,helium,' +
    'konqueror,maxthon,midori,min,msedge,naver whale,opera,opera air,opera gx,opera neon,orion,pale moon,' +
    'polypane,qutebrowser,seamonkey,shift,sidekick,sigmaos,slimjet,strawberry,thorium,ungoogled-chromium,' +
    'vivaldi,wavebox,whale,zen').split(',')
);
const BROWSER_PREFIXES = [
  'brave', 'duckduckgo', 'firefox', 'floorp', 'google chrome', 'librewolf', 'microsoft edge',
  'mozilla firefox', 'mullvad browser', 'safari', 'tor browser', 'waterfox', 'yandex'
];

export function isBrowser(name) {
  const n = String(name ?? '').trim().toLowerCase();
  if (n === '') return false;
  if (BROWSERS.has(n) || n === 'browser' || n.endsWith(' browser')) return true;
  return BROWSER_PREFIXES.some((p) => n.startsWith(p));
}

/**
 * Whether a name is a web site: a domain ("docs.rs"), or any host with a
 * port ("localhost:3000", "127.0.0.1:8000", "[::1]:5173"), as a page served
 * on this machine is named. A browser's time is shown by its sites, so a
 * site left out here would leave that time out of the ranking.
 */
export function looksLikeDomain(name) {
  let n = String(name ?? '').trim().toLowerCase();
  const port = /^(.*[^:]):(\d{1,5})$/.exec(n);
  if (port) n = port[1];
  if (/^\[[0-9a-f:.]+\]$/.test(n)) return port !== null;
  if (n === 'localhost') return port !== null;
  return n.includes('.') && !n.includes(':') && !n.startsWith('.') && !n.endsWith('.') && !/\s/.test(n);
}

/** The registrable label: the second-last label after a leading www is dropped. */
export function registrableLabel(domain) {
  let parts = String(domain ?? '').trim().toLowerCase().split('.').filter((p) => p !== '');
  if (parts[0] === 'www') parts = parts.slice(1);
  return parts.length >= 2 ? parts[parts.length - 2] : '';
}

const squash = (s) => String(s ?? '').toLowerCase().replace(/\s+/g, '');

/** The seven top places of a `memory_stats_places` answer, and the total minutes. */
export function rankPlaces(answer) {
  const apps = (Array.isArray(answer?.apps) ? answer.apps : [])
    .filter((a) => a && typeof a.name === 'string')
    .map((a) => ({ name: a.name, minutes: num(a.minutes), kind: 'app' }));
  const appNames = new Set(apps.map((a) => squash(a.name)));
  const sites = (Array.isArray(answer?.domains) ? answer.domains : [])
    .filter((d) => d && typeof d.name === 'string' && looksLikeDomain(d.name))
    .filter((d) => !appNames.has(squash(registrableLabel(d.name))))
    .map((d) => ({ name: d.name.trim().toLowerCase(), minutes: num(d.minutes), kind: 'site' }));
  const pick = (list) =>
    list
      .filter((r) => r.name.trim() !== '' && r.minutes > 0)
      .sort((a, b) => b.minutes - a.minutes)
      .slice(0, 7);
  let rows = pick([...apps.filter((a) => !isBrowser(a.name)), ...sites]);
  if (rows.length === 0) rows = pick([...apps, ...sites]);
  const total = typeof answer?.total_minutes === 'number' ? answer.total_minutes : apps.reduce((s, a) => s + a.minutes, 0);
  return { rows, total };
}

/** The seven top categories of a `memory_time_report` answer. */
export function rankCategories(answer) {
  let projectMinutes = 0;
  const rows = [];
  for (const e of Array.isArray(answer?.projects) ? answer.projects : []) {
    if (!e) continue;
    const minutes = Math.round(num(e.seconds) / 60);
    if (minutes <= 0) continue;
    if (e.kind === 'project') projectMinutes += minutes;
    else if (e.kind === 'category') rows.push({ name: String(e.project ?? e.name ?? ''), minutes, kind: 'category' });
    else rows.push({ name: String(e.project ?? ''), minutes, kind: 'unclassified' });
  }
  if (projectMinutes > 0) rows.push({ name: 'Projects', minutes: projectMinutes, kind: 'project' });
  return rows.sort((a, b) => b.minutes - a.minutes).slice(0, 7);
}

/** `from` of the categories ranking for a range. */
export function reportFrom(id, now = new Date()) {
  return id === 'all' ? '2015-01-01' : dayText(rangeStart(id, now).start);
}

export function duration(minutes) {
  const m = Math.round(num(minutes));
  if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}m`;
  return `${m}m`;
}

export function hoursWorked(total) {
  if (typeof total !== 'number' || !Number.isFinite(total)) return '…';
  if (total < 60) return `${Math.round(total)}m`;
  return `${numberText(Math.round(total / 60))}h`;
}

export function barWidth(minutes, largest) {
  if (!largest) return 0;
  return Math.max(8, Math.round((minutes / largest) * 100));
}

/** The greeting name from a signed-in e-mail: "jane.doe@x" gives "Jane". */
export function greetingName(email) {
  if (typeof email !== 'string') return '';
  const local = email.split('@')[0] ?? '';
  const first = local.split(/[.\-_+]/)[0] ?? '';
  return first ? first.charAt(0).toUpperCase() + first.slice(1) : '';
}

/** The empty-list text of a ranking. */
export function emptyText({ reachable, loading, failed }) {
  if (!reachable) return 'Connecting to Tarnwick…';
  if (loading) return 'Loading your activity…';
  if (failed) return "Couldn't load your activity. Retrying…";
  return 'Not enough activity captured yet.';
}

/**
 * Icon caches shared by the home, timeline and to-do views: app icons are
 * asked again after a failure, site favicons only once per page life.
 */
export function createIconCache({ apps: askApps, sites: askSites }) {
  let state = { app: {}, site: {} };
  const asked = new Set();
  const listeners = new Set();
  const notify = () => listeners.forEach((l) => l(state));
  const clean = (list) => [...new Set((list ?? []).filter((n) => typeof n === 'string' && n !== ''))];
  return {
    subscribe(l) {
      listeners.add(l);
      l(state);
      return () => listeners.delete(l);
    },
    get: () => state,
    async apps(names) {
      const want = clean(names).filter((n) => !(n in state.app));
      if (!want.length) return;
      try {
        const m = await askApps(want);
        if (m && typeof m === 'object') state = { ...state, app: { ...state.app, ...m } };
        notify();
      } catch {
        /* asked again next time */
      }
    },
    async sites(domains) {
      const want = clean(domains).filter((d) => !asked.has(d));
      if (!want.length) return;
      want.forEach((d) => asked.add(d));
      try {
        const m = await askSites(want);
        if (m && typeof m === 'object') state = { ...state, site: { ...state.site, ...m } };
        notify();
      } catch {
        /* not asked again */
      }
    }
  };
}
