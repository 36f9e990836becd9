// The drop's waiting notes: messages the desktop program delivered that the
// user has not looked at yet. The list survives a restart through the host's
// notes file; the page decides what is in it.
import { tierOf } from './attention.js';

export const MAX_UNREAD = 20;
export const NOTE_EXPIRY_MS = 3600 * 1000;
// A stored note dated further ahead than this was written by a clock that
// was wrong, and would never expire.
const FUTURE_SLACK_MS = 60 * 1000;

/** A note's button: a label with one action, dashboard page or tutorial; null otherwise. */
export function ctaOf(value) {
  if (!value || typeof value !== 'object') return null;
  const label = typeof value.label === 'string' ? value.label.trim() : '';
  if (!label) return null;
  // An action is the program's own (a name, or a name with its arguments).
  const action = value.action;
  if ((typeof action === 'string' && action.trim()) || (action && typeof action === 'object' && !Array.isArray(action)))
    return { label, action: typeof action === 'string' ? action.trim() : action };
  for (const key of ['page', 'tutorial']) {
    if (typeof value[key] === 'string' && value[key].trim()) return { label, [key]: value[key].trim() };
  }
  return null;
}

function tagsOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? { ...value } : null;
}

/**
 * A fresh id (of a note, a message): a random UUID, or, where the page has
 * none, "aq-", the time in ms, "-" and eight base-36 characters.
 */
export function freshId(now = Date.now(), uuid = () => globalThis.crypto?.randomUUID?.()) {
  try {
    const id = uuid();
    if (typeof id === 'string' && id) return id;
  } catch {
    /* no UUIDs here */
  }
  const tail = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `aq-${now}-${tail}`;
}

/** A note from an in-app message payload, or null when it has no text. */
export function noteFrom(payload, now = Date.now()) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const text = typeof p.text === 'string' ? p.text.trim() : '';
  if (!text) return null;
  const id = typeof p.id === 'string' || typeof p.id === 'number' ? String(p.id) : freshId(now);
  // A message that names no source has none: its tier is the tips', its events say `unknown`.
  const source = typeof p.source === 'string' && p.source ? p.source : null;
  const cta = ctaOf(p.cta);
  const tags = tagsOf(p.tags);
  return {
    id,
    text,
    source,
    tier: tierOf(source),
    createdAt: typeof p.createdAt === 'number' ? p.createdAt : now,
    receivedAt: now,
    thread: typeof p.thread === 'string' ? p.thread : null,
    ...(cta ? { cta } : {}),
    ...(tags ? { tags } : {})
  };
}

/** Two notes are one when they share an id, or a source and the same text. */
export function sameNote(a, b) {
  if (!a || !b) return false;
  if (a.id === b.id) return true;
  return (a.source ?? null) === (b.source ?? null) && String(a.text ?? '').trim() === String(b.text ?? '').trim();
}

/** Whether `note` is already waiting in `list`. */
export function isWaiting(list, note) {
  return (list ?? []).some((n) => sameNote(n, note));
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

/** The list without the notes of `source` (the health notes once health is back to ok). */
export function dropSource(list, source) {
  return (list ?? []).filter((n) => n.source !== source);
}

/** The waiting note the onboarding greeted the user with, or null. */
export function welcomeNote(list) {
  return (list ?? []).find((n) => n.source === 'welcome') ?? null;
}

/** The notes still waiting (received within the hour) and those that expired. */
export function splitExpired(list, now = Date.now()) {
  const kept = [];
  const gone = [];
  for (const n of list ?? []) (typeof n.receivedAt === 'number' && now - n.receivedAt < NOTE_EXPIRY_MS ? kept : gone).push(n);
  return { kept, gone };
}

/** Notes older than the hour are gone. */
export function expire(list, now = Date.now()) {
  return splitExpired(list, now).kept;
}

/**
 * A stored value read back: a note needs a string id and some text; one
 * dated more than a minute ahead is dropped, and so is a repeat of an
 * earlier one. Its arrival time falls back to its creation, then to 0.
 */
export function readNotes(value, now = Date.now()) {
  if (!Array.isArray(value)) return [];
  const out = [];
  for (const n of value) {
    if (!n || typeof n !== 'object' || typeof n.id !== 'string' || typeof n.text !== 'string' || !n.text.trim()) continue;
    const receivedAt = typeof n.receivedAt === 'number' ? n.receivedAt : typeof n.createdAt === 'number' ? n.createdAt : 0;
    if (receivedAt > now + FUTURE_SLACK_MS) continue;
    const note = { ...n, receivedAt, tier: tierOf(n.source) };
    const cta = ctaOf(n.cta);
    if (cta) note.cta = cta;
    else delete note.cta;
    if (isWaiting(out, note)) continue;
    out.push(note);
  }
  return out.length > MAX_UNREAD ? out.slice(out.length - MAX_UNREAD) : out;
}

/** The beats of a note's text ("|||" between them). */
export function beats(text) {
  const parts = String(text ?? '')
    .split('|||')
    .map((b) => b.trim())
    .filter(Boolean);
  return parts.length ? parts : [String(text ?? '')];
}

/**
 * What a note's button does: the event to record (besides the source the
 * page adds) and where it leads. An action is run by the program as a
 * message action; a page or tutorial opens the dashboard there, else home.
 */
export function ctaStep(cta) {
  if (cta?.action) return { event: 'aquarium_cta_action', props: { action: cta.action }, action: cta.action };
  if (cta?.tutorial)
    return { event: 'tutorial_cta_clicked', props: { slug: cta.tutorial }, page: `tutorials/${cta.tutorial}` };
  const page = cta?.page || 'home';
  return { event: 'nudge_cta_clicked', props: { target: 'dashboard', page }, page };
}

/**
 * The source a message's button is recorded with: that of the nearest
 * message at or before it, not past the user's last one, that has one.
 */
export function ctaSource(list, m) {
  // The pages draw copies of the messages: found again by their text and button.
  let i = list.indexOf(m);
  // (A bubble says its message's `content` as its `text`.)
  const said = m.text ?? m.content;
  if (i < 0) i = list.findIndex((x) => (x.text ?? x.content) === said && x.cta?.label === m.cta?.label);
  for (let k = i; k >= 0; k--) {
    if (list[k].role === 'user') break;
    if (list[k].source) return list[k].source;
  }
  return 'unknown';
}

/** The tags a note's events carry. */
export function tagProps(note) {
  const t = note?.tags ?? {};
  const out = {};
  for (const k of ['feature_slug', 'tour_step', 'tour_day']) if (t[k] !== undefined && t[k] !== null) out[k] = t[k];
  return out;
}
