// A thread's messages as they are kept, the conversation on screen written
// into its thread, the threads read back from the store joined with those
// the panel made before they were read, and the health notices marked
// fixed.

import { INBOX_ID } from './nudges.js';
import { defaultTitle, isTitled } from './titles.js';

/** Kept messages think no longer, and keep only the tool steps that ended. */
export function cleanMessages(list) {
  return list.map((m) => {
    const out = { ...m, thinking: false };
    if (m.role === 'assistant' && m.tools) {
      const tools = m.tools.filter((t) => t.status !== 'running');
      if (tools.length) out.tools = tools;
      else delete out.tools;
    }
    return out;
  });
}

/**
 * The stored threads `loaded` joined with the threads made in memory since
 * the page started: a stored thread already in memory is skipped, and one
 * the panel went on in memory (the same conversation, outside the inbox)
 * takes the newer messages after its stored ones. `currentId`, the thread on
 * screen, follows its stored record. The threads in memory come first.
 */
export function mergeLoaded(inMemory, loaded, currentId) {
  const ids = new Set(inMemory.map((t) => t.id));
  let rest = [...inMemory];
  const merged = [];
  for (const t of loaded) {
    if (ids.has(t.id)) continue;
    const twin = rest.find((m) => m.id !== INBOX_ID && m.threadId === t.threadId);
    if (twin) {
      rest = rest.filter((m) => m !== twin);
      merged.push({ ...t, messages: [...t.messages, ...twin.messages], updatedAt: Math.max(t.updatedAt, twin.updatedAt) });
      if (currentId === twin.id) currentId = t.id;
    } else {
      merged.push(t);
    }
  }
  return { threads: [...rest, ...merged], currentId };
}

/**
 * `threads` with the conversation on screen written into its record: the
 * thread `id` (a new one from `newId` when none), its kept `messages`, a
 * title it has kept or the default one (the inbox is always "Inbox"), its
 * first time, and `now` as its last change when `touch`, else the time it
 * had. The record is read and no longer unread; a new one comes first.
 */
export function upsertThread(threads, { id, threadId, messages, touch, now, newId }) {
  const existing = id ? threads.find((t) => t.id === id) : null;
  if (!id) id = newId();
  const msgs = cleanMessages(messages);
  const record = {
    ...(existing ?? {}),
    id,
    messages: msgs,
    title: id === INBOX_ID ? 'Inbox' : existing && isTitled(existing) ? existing.title : defaultTitle(msgs),
    createdAt: existing?.createdAt ?? now,
    updatedAt: touch ? now : existing?.updatedAt ?? now,
    threadId,
    unread: false,
    unreadCount: 0
  };
  return { id, threads: existing ? threads.map((t) => (t.id === id ? record : t)) : [record, ...threads] };
}

/** A message of the program's health that is not marked fixed yet. */
export const openHealthNotice = (m) => m.role === 'assistant' && m.source === 'health' && m.resolved !== true;

/**
 * The threads with every open health notice marked fixed (a thread with
 * none is the same object), and whether any was.
 */
export function resolveHealthNotices(threads) {
  let changed = false;
  const out = threads.map((t) => {
    if (!(t.messages ?? []).some(openHealthNotice)) return t;
    changed = true;
    return { ...t, messages: t.messages.map((m) => (openHealthNotice(m) ? { ...m, resolved: true } : m)) };
  });
  return { threads: out, changed };
}

/**
 * The source of the note the message at `index` belongs to: the nearest
 * one at or before it, not past the last message of the user; null when
 * there is none.
 */
export function noteSourceAt(messages, index) {
  for (let i = index; i >= 0; i--) {
    const m = messages[i];
    if (!m || m.role === 'user') return null;
    if (m.source) return m.source;
  }
  return null;
}
