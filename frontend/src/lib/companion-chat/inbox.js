// The inbox's notes as the chat panel handles them: seen once the inbox
// opens, all marked read, or taken out into a thread of their own.
import { INBOX_ID } from '../chat/nudges.js';
import { defaultTitle } from '../chat/titles.js';
import { REVEAL_SOURCE } from '../chat/workflow.js';

/** The threads with the inbox's missed count cleared, or null when none was missed. */
export function inboxSeen(threads) {
  const inbox = threads.find((t) => t.id === INBOX_ID);
  if (!inbox || !inbox.unreadCount) return null;
  return threads.map((t) => (t.id === INBOX_ID ? { ...t, unread: false, unreadCount: 0 } : t));
}

/** The threads with every note of the inbox read. */
export function inboxAllRead(threads) {
  return threads.map((t) =>
    t.id === INBOX_ID ? { ...t, unread: false, unreadCount: 0, messages: t.messages.map((m) => ({ ...m, read: true })) } : t
  );
}

/**
 * A note opened: its messages leave the inbox (one missed note fewer) and
 * go to the thread made from it, made now when it was never opened before.
 * The workflow package's note takes the inbox's report to that thread.
 * Returns the threads, the note's thread, whether an inbox was there to take
 * the note from, and whether the report came along.
 */
export function takeNote(threads, note, { newId, now }) {
  const inbox = threads.find((t) => t.id === INBOX_ID) ?? null;
  const report = note.source === REVEAL_SOURCE ? (inbox?.workflowReport ?? null) : null;
  const removed = new Set(note.messages);
  let next = threads.map((t) => {
    if (t.id !== INBOX_ID) return t;
    const count = Math.max(0, (t.unreadCount ?? 0) - 1);
    const left = { ...t, messages: t.messages.filter((m) => !removed.has(m)), unreadCount: count, unread: count > 0 };
    if (report) delete left.workflowReport;
    return left;
  });
  let thread = next.find((x) => x.fromNote === note.key);
  if (!thread) {
    const msgs = note.messages.map((m) => ({ ...m, tools: [] }));
    const at = now();
    thread = {
      id: newId(),
      title: defaultTitle(msgs),
      threadId: `companion-${newId()}`,
      createdAt: at,
      updatedAt: at,
      messages: msgs,
      source: note.source ?? undefined,
      fromNote: note.key
    };
    next = [thread, ...next];
  }
  if (report) {
    const withReport = { ...thread, workflowReport: report };
    next = next.map((x) => (x.id === thread.id ? withReport : x));
    thread = withReport;
  }
  return { threads: next, thread, fromInbox: inbox !== null, report: report !== null };
}
