// Changes to the chat panel's list of threads that the page makes as the
// conversation goes on: replies that came after the panel left a thread,
// a thread read, the workflow package's report shown, and the threads that
// still want a real title.
import { INBOX_ID } from '../chat/nudges.js';
import { isUserTitled } from '../chat/titles.js';

/**
 * Replies that came for thread `id` after the panel left it, added to it.
 * Returns the threads and the thread, or null when the thread is gone.
 */
export function addReplies(threads, id, texts, now) {
  const i = threads.findIndex((t) => t.id === id);
  if (i < 0) return null;
  const add = texts.map((content) => ({ role: 'assistant', content, tools: [] }));
  const thread = { ...threads[i], messages: [...threads[i].messages, ...add], updatedAt: now };
  return { threads: threads.map((x, k) => (k === i ? thread : x)), thread };
}

/** The threads with `thread` read, or null when it had nothing unread. */
export function markRead(threads, thread) {
  if (!thread.unread && !thread.unreadCount) return null;
  return threads.map((x) => (x.id === thread.id ? { ...x, unread: false, unreadCount: 0 } : x));
}

/** The threads without the workflow package's report, once it was shown whole. */
export function withoutReports(threads) {
  return threads.map((t) => {
    if (t.workflowReport === undefined) return t;
    const { workflowReport: _r, ...rest } = t;
    return rest;
  });
}

// A title longer than this was cut from the first message, not written.
const CUT_TITLE_CHARS = 34;

/**
 * The threads titled again a while after start: never titled by the user,
 * and never given a real title (or one cut from the first message);
 * newest first, at most `max`.
 */
export function untitledThreads(threads, max) {
  return threads
    .filter((t) => t.id !== INBOX_ID && !isUserTitled(t) && (t.titledAt == null || String(t.title ?? '').length > CUT_TITLE_CHARS))
    .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0))
    .slice(0, max);
}

/** What a thread's title is asked from: its first six messages' roles and texts. */
export function titleRequest(thread) {
  return { messages: thread.messages.slice(0, 6).map((m) => ({ role: m.role, content: m.content })) };
}
