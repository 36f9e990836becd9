// Notes kept the older ways, folded into the inbox once the history has
// loaded: the list of delivered notes an earlier version kept in local
// storage, and nudges it kept as threads of their own (a thread with a
// source that nobody named or answered). Threads this page made itself stay
// threads: the welcome plays in its own thread, and a note the user opened
// into a thread must not fall back into the inbox at the next start.
import { readJSON, writeJSON } from '../storage.js';
import { INBOX_ID, addNote } from '../chat/nudges.js';

export const LEGACY_NOTES_KEY = 'tarnwick.inbox.nudges';
export const LEGACY_NOTES_MAX = 99;

/** The stored legacy notes, oldest first; anything unreadable counts as none. */
export function readLegacyNotes(read = readJSON) {
  const v = read(LEGACY_NOTES_KEY, null);
  if (!Array.isArray(v)) return [];
  return v
    .filter((n) => n && typeof n === 'object' && typeof n.text === 'string' && n.text.trim() !== '')
    .slice(-LEGACY_NOTES_MAX)
    .map((n) => ({
      text: n.text,
      source: typeof n.source === 'string' ? n.source : null,
      createdAt: Number.isFinite(n.createdAt) ? n.createdAt : 0,
      unread: true
    }));
}

function isOldNudgeThread(t) {
  if (!t || t.id === INBOX_ID || !t.source || t.titledByUser === true) return false;
  if (t.source === 'welcome' || t.fromNote) return false;
  return !(t.messages ?? []).some((m) => m?.role === 'user');
}

function noteOfThread(t) {
  const text = (t.messages ?? [])
    .map((m) => String(m?.content ?? '').trim())
    .filter(Boolean)
    .join('|||');
  return { text, source: t.source, createdAt: t.createdAt ?? t.updatedAt ?? 0, unread: t.unread === true, report: t.workflowReport ?? null };
}

/**
 * Folds the legacy notes and the old nudge threads of `threads` into the
 * inbox. Returns null when there is nothing to fold, else
 * {threads, folded, unread}.
 */
export function foldIntoInbox(threads, legacy) {
  const old = threads.filter(isOldNudgeThread);
  const notes = [...legacy, ...old.map(noteOfThread)].filter((n) => n.text !== '');
  if (notes.length === 0 && old.length === 0) return null;
  notes.sort((a, b) => a.createdAt - b.createdAt);
  const gone = new Set(old);
  let list = threads.filter((t) => !gone.has(t));
  const had = list.find((t) => t.id === INBOX_ID);
  for (const n of notes) list = addNote(list, { text: n.text, source: n.source, createdAt: n.createdAt }).threads;
  const unread = notes.filter((n) => n.unread).length;
  const inbox = list.find((t) => t.id === INBOX_ID);
  if (inbox) {
    // The inbox keeps a report it had; else a folded thread's, else a
    // folded workflow note's.
    const report = had?.workflowReport ?? notes.find((n) => n.report)?.report ?? inbox.workflowReport ?? null;
    const next = { ...inbox, unread: unread > 0, unreadCount: unread };
    if (report) next.workflowReport = report;
    list = list.map((t) => (t === inbox ? next : t));
  }
  return { threads: list, folded: notes.length, unread };
}

/** Empties the legacy list once its notes are in the inbox. */
export function clearLegacyNotes(write = writeJSON) {
  write(LEGACY_NOTES_KEY, []);
}
