// The ignore list: rule kinds, the typed-website clean-up and the duplicate
// checks made before the list is saved.

const KIND_LABELS = {
  app: 'App',
  domain: 'Website',
  url_contains: 'URL contains',
  url_path: 'URL path',
  title_contains: 'Title contains'
};

export function kindLabel(kind) {
  return Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : String(kind);
}

/** The mark shown when a rule has no icon: a screen for apps, a globe for the rest. */
export function kindIcon(kind) {
  return kind === 'app' ? 'app' : 'site';
}

/** The host name a typed website or address stands for. */
export function normaliseSite(text) {
  let s = String(text ?? '').trim().toLowerCase().replace(/\s+/g, '');
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  s = s.split(/[/?#]/, 1)[0];
  const at = s.lastIndexOf('@');
  if (at >= 0) s = s.slice(at + 1);
  s = s.split(':', 1)[0];
  return s.replace(/^www\./, '');
}

/** The error for a typed website that is not one, or '' when it looks like one. */
export function siteError(normalised) {
  return normalised.includes('.')
    ? ''
    : `“${normalised}” doesn't look like a website. Try something like mybank.com.`;
}

function sameRule(a, kind, pattern) {
  return a && a.kind === kind && String(a.pattern).toLowerCase() === String(pattern).toLowerCase();
}

/** Rules from the daemon with repeats of one kind and pattern dropped (the first kept). */
export function dedupe(rules) {
  const seen = new Set();
  const out = [];
  for (const r of Array.isArray(rules) ? rules : []) {
    if (!r || typeof r.kind !== 'string' || typeof r.pattern !== 'string') continue;
    const key = `${r.kind}\u0000${r.pattern}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ kind: r.kind, pattern: r.pattern });
  }
  return out;
}

/**
 * What the page says once a new rule is saved: it applies from now on, and
 * what was captured before it stays.
 */
export function addedNotice(kind, pattern) {
  const where = kind === 'app' ? 'from it' : 'there';
  return `Tarnwick no longer captures ${pattern}. What it captured ${where} before stays in your memory.`;
}

/** The question put beside that notice, and its two answers. */
export function forgetQuestion(kind, pattern) {
  const where = kind === 'app' ? 'from it' : 'there';
  return {
    ask: `Delete what Tarnwick already captured ${where}?`,
    yes: `Delete what was captured from ${pattern}`,
    no: 'Keep it'
  };
}

/** What the page says once the deletion it offered is done. */
export function forgottenNotice(pattern, report) {
  const n = ['snapshots', 'events', 'time_ledger', 'hours'].reduce((sum, k) => sum + (Number(report?.[k]) || 0), 0);
  return n > 0
    ? `Deleted what Tarnwick had captured from ${pattern}. It no longer captures it.`
    : `Tarnwick had nothing captured from ${pattern} to delete. It no longer captures it.`;
}

export function builtInNotice(pattern) {
  return `${pattern} is already always protected, so Tarnwick never captures it.`;
}

/**
 * The notice for a rule that is already covered, checking the user's rules,
 * then the organisation's, then the built-in ones; null when it is new.
 */
export function duplicateNotice(kind, pattern, { yours = [], managed = [], builtin = [] }) {
  if (yours.some((r) => sameRule(r, kind, pattern))) return `${pattern} is already on your list.`;
  if (managed.some((r) => sameRule(r, kind, pattern))) {
    return `Your organization already excludes ${pattern}, so Tarnwick never captures it.`;
  }
  if (builtin.some((r) => sameRule(r, kind, pattern))) return builtInNotice(pattern);
  return null;
}

/** The list without every rule of that exact kind and pattern. */
export function without(rules, kind, pattern) {
  return rules.filter((r) => !(r.kind === kind && r.pattern === pattern));
}
