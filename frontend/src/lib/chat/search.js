// Search over every thread and message, with highlighted titles and
// snippets, and the age labels the lists show.
import { dateText, DATE_ONLY } from '../locale.js';

/** Lower-cased, accents removed. */
export function fold(text) {
  return String(text ?? '')
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '');
}

export function tokens(query) {
  return [...new Set(fold(query).split(/\s+/).filter(Boolean))];
}

function countHits(folded, toks, found) {
  let k = 0;
  for (const t of toks) {
    if (folded.includes(t)) {
      k += 1;
      found.add(t);
    }
  }
  return k;
}

/**
 * Threads that hold every token somewhere, best first:
 * [{thread, score, best (message index or -1)}].
 */
export function searchThreads(threads, query, now = Date.now()) {
  const toks = tokens(query);
  if (toks.length === 0) return [];
  const out = [];
  for (const thread of threads) {
    const found = new Set();
    const titleHits = countHits(fold(thread.title), toks, found);
    const msgs = thread.messages ?? [];
    let matching = 0;
    let best = -1;
    let bestHits = 0;
    for (let i = msgs.length - 1; i >= 0; i--) {
      const m = msgs[i];
      const text = fold(String(m.content ?? '') + (m.attachment ? ` ${m.attachment}` : ''));
      const k = countHits(text, toks, found);
      if (k > 0) {
        matching += 1;
        if (k > bestHits) {
          bestHits = k;
          best = i;
        }
      }
    }
    if (!toks.every((t) => found.has(t))) continue;
    const ageDays = Math.max(0, (now - (thread.updatedAt ?? now)) / 86400000);
    const score = titleHits * 8 + bestHits * 3 + Math.min(matching, 6) + Math.max(0, 2 - Math.log(1 + ageDays));
    out.push({ thread, score, best });
  }
  out.sort((a, b) => b.score - a.score);
  return out;
}

/** The text cut into [{text, hit}] pieces; nothing highlighted when folding changes its length. */
export function highlight(text, query) {
  const s = String(text ?? '');
  const f = fold(s);
  const toks = tokens(query);
  if (f.length !== s.length || toks.length === 0) return [{ text: s, hit: false }];
  const ranges = [];
  for (const t of toks) {
    let at = f.indexOf(t);
    while (at >= 0) {
      ranges.push([at, at + t.length]);
      at = f.indexOf(t, at + 1);
    }
  }
  ranges.sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([...r]);
  }
  const pieces = [];
  let pos = 0;
  for (const [a, b] of merged) {
    if (a > pos) pieces.push({ text: s.slice(pos, a), hit: false });
    pieces.push({ text: s.slice(a, b), hit: true });
    pos = b;
  }
  if (pos < s.length) pieces.push({ text: s.slice(pos), hit: false });
  return pieces;
}

/** 120 characters around the earliest hit of the message. */
export function snippet(text, query) {
  const s = String(text ?? '').replace(/\s+/g, ' ').trim();
  const f = fold(s);
  let first = -1;
  for (const t of tokens(query)) {
    const at = f.indexOf(t);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  if (first < 0) return s.slice(0, 120);
  const start = Math.max(0, first - 36);
  const body = s.slice(start, start + 120);
  return (start > 0 ? '…' : '') + body + (start + 120 < s.length ? '…' : '');
}

/** "now", "5m", "3h", "12d", or the date. */
export function ageLabel(ms, now = Date.now()) {
  const minutes = Math.floor(Math.max(0, now - ms) / 60000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d`;
  return dateText(ms, DATE_ONLY);
}
