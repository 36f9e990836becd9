// Thread titles: the user's own names, automatic titles, and the default
// title a thread has before either.

/** One line of at most 80 characters (code points). */
export function cleanTitle(text) {
  const one = String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim();
  return Array.from(one).slice(0, 80).join('').trimEnd();
}

/** {outcome: 'unknown-thread' | 'kept' | 'renamed', threads, thread}. */
export function renameThread(threads, id, text) {
  const i = threads.findIndex((t) => t.id === id);
  if (i < 0) return { outcome: 'unknown-thread', threads };
  const title = cleanTitle(text);
  if (!title || title === threads[i].title) return { outcome: 'kept', threads };
  const thread = { ...threads[i], title, titledByUser: true };
  const next = threads.slice();
  next[i] = thread;
  return { outcome: 'renamed', threads: next, thread };
}

export const isUserTitled = (t) => t?.titledByUser === true;
export const isTitled = (t) => isUserTitled(t) || (t?.titledAt !== undefined && t?.titledAt !== null);

export function applyAutoTitle(thread, title, messageCount) {
  if (isUserTitled(thread)) return thread;
  return { ...thread, title, titledAt: messageCount };
}

export function autoTitleIfUntitled(thread, title, messageCount) {
  if (!thread || isTitled(thread)) return null;
  return applyAutoTitle(thread, title, messageCount);
}

/** The title of a thread before it has a real one. */
export function defaultTitle(messages) {
  const list = messages ?? [];
  const first = list.find((m) => m.role === 'user') ?? list.find((m) => m.role === 'assistant');
  if (!first) return 'New chat';
  const text = String(first.content ?? '')
    .replace(/\*\*/g, '')
    .replace(/(^|[^*])\*(?!\*)/g, '$1')
    .replace(/\s*\n\s*/g, ' ')
    .trim();
  if (!text) return 'New chat';
  const chars = Array.from(text);
  return chars.length > 30 ? chars.slice(0, 27).join('') + '…' : text;
}

/** Whether a thread should get an automatic title now. */
export function wantsAutoTitle(thread, busy = false) {
  if (!thread || thread.id === 'inbox' || isUserTitled(thread) || busy) return false;
  const msgs = thread.messages ?? [];
  const hasUser = msgs.some((m) => m.role === 'user' && String(m.content ?? '').trim());
  const hasAssistant = msgs.some((m) => m.role === 'assistant' && String(m.content ?? '').trim());
  if (!hasUser || !hasAssistant) return false;
  if (thread.titledAt === undefined || thread.titledAt === null) return true;
  if (thread.titledAt <= 2 && msgs.length >= 8) return true;
  return String(thread.title ?? '').length > 34;
}

/** Is this key event the settings shortcut (Ctrl+, alone, not composing)? */
export function isSettingsShortcut(e) {
  return !!e && e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && !e.isComposing && e.key === ',';
}
