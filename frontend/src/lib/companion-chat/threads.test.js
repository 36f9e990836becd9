import { describe, it, expect } from 'vitest';
import { addReplies, markRead, withoutReports, untitledThreads, titleRequest } from './threads.js';
import { INBOX_ID } from '../chat/nudges.js';

describe("the panel's threads as the conversation goes on", () => {
  it('replies that came after the thread was left are added to it, and only to it', () => {
    const other = { id: 'b', messages: [], updatedAt: 1 };
    const threads = [{ id: 'a', messages: [{ role: 'user', content: 'Q' }], updatedAt: 1 }, other];
    const r = addReplies(threads, 'a', ['One.', 'Two.'], 50);
    expect(r.thread).toEqual({
      id: 'a',
      updatedAt: 50,
      messages: [
        { role: 'user', content: 'Q' },
        { role: 'assistant', content: 'One.', tools: [] },
        { role: 'assistant', content: 'Two.', tools: [] }
      ]
    });
    expect(r.threads).toEqual([r.thread, other]);
    expect(r.threads[1]).toBe(other);
    // The thread given is left as it was.
    expect(threads[0].messages.length).toBe(1);
    expect(addReplies(threads, 'gone', ['x'], 50)).toBeNull();
  });

  it.each([
    [{ id: 'a', unread: true }, true],
    [{ id: 'a', unreadCount: 2 }, true],
    [{ id: 'a', unread: false, unreadCount: 0 }, false]
  ])('%j read changes the list: %s', (t, changes) => {
    const out = markRead([t, { id: 'b', unread: true }], t);
    if (!changes) expect(out).toBeNull();
    else expect(out).toEqual([{ ...t, unread: false, unreadCount: 0 }, { id: 'b', unread: true }]);
  });

  it('the report shown whole is gone from every thread; the others are the same objects', () => {
    const plain = { id: 'p' };
    const out = withoutReports([{ id: 'a', workflowReport: 'R', title: 'T' }, plain]);
    expect(out).toEqual([{ id: 'a', title: 'T' }, plain]);
    expect(out[1]).toBe(plain);
  });

  it('the threads to title again: never titled or cut, not the user’s, not the inbox, newest first', () => {
    const long = 'x'.repeat(35);
    const threads = [
      { id: 'old', updatedAt: 1 },
      { id: INBOX_ID, updatedAt: 99 },
      { id: 'mine', updatedAt: 50, titledByUser: true },
      { id: 'titled', updatedAt: 60, titledAt: 5, title: 'Lisbon trip' },
      { id: 'cut', updatedAt: 40, titledAt: 5, title: long },
      { id: 'edge', updatedAt: 30, titledAt: 5, title: 'y'.repeat(34) },
      { id: 'new', updatedAt: 70 }
    ];
    expect(untitledThreads(threads, 8).map((t) => t.id)).toEqual(['new', 'cut', 'old']);
    expect(untitledThreads(threads, 2).map((t) => t.id)).toEqual(['new', 'cut']);
  });

  it("a title is asked from the thread's first six messages, roles and texts only", () => {
    const messages = Array.from({ length: 8 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}`, tools: [], id: i }));
    expect(titleRequest({ messages })).toEqual({ messages: messages.slice(0, 6).map(({ role, content }) => ({ role, content })) });
  });
});
