// The drop's waiting notes: messages the desktop program delivered that the
// user has not looked at yet. The list survives a restart through the host's
// notes file; the page decides what is in it.
import { tierOf } from './attention.js';

export const MAX_UNREAD = 20;
export const NOTE_EXPIRY_MS = 24 * 3600 * 1000;

/** A note from an in-app message payload, or null when it has no text. */
export function noteFrom(payload, now = Date.now()) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const text = typeof p.text === 'string' ? p.text.trim() : '';
  if (!text) return null;
  const id = typeof p.id === 'string' || typeof p.id === 'number' ? String(p.id) : `note-${now}`;
  const source = typeof p.source === 'string' ? p.source : 'agent';
  return {
    id,
    text,
    source,
    tier: tierOf(source),
    createdAt: typeof p.createdAt === 'number' ? p.createdAt : now,
    receivedAt: now,
    thread: typeof p.thread === 'string' ? p.thread : null
  };
}

/** The list with `note` added at the end (a note already there is replaced); at most 20, the oldest dropped. */
export function addNote(list, note) {
  const rest = (list ?? []).filter((n) => n.id !== note.id);
  const out = [...rest, note];
  return out.length > MAX_UNREAD ? out.slice(out.length - MAX_UNREAD) : out;
}

export function dropNote(list, id) {
  return (list ?? []).filter((n) => n.id !== id);
}

/** Notes older than a day are gone. */
export function expire(list, now = Date.now()) {
  return (list ?? []).filter((n) => typeof n.receivedAt === 'number' && now - n.receivedAt < NOTE_EXPIRY_MS);
}

/** A stored value read back: only well-formed notes are kept. */
export function readNotes(value) {
  if (!Array.isArray(value)) return [];
  return value
    .filter((n) => n && typeof n === 'object' && typeof n.id === 'string' && typeof n.text === 'string')
    .map((n) => ({ ...n, tier: tierOf(n.source) }));
}

/** The beats of a note's text ("|||" between them). */
export function beats(text) {
  const parts = String(text ?? '')
    .split('|||')
    .map((b) => b.trim())
    .filter(Boolean);
  return parts.length ? parts : [String(text ?? '')];
}
