import { describe, it, expect } from 'vitest';
import { inboxSeen, inboxAllRead, takeNote } from './inbox.js';
import { INBOX_ID } from '../chat/nudges.js';
import { REVEAL_SOURCE } from '../chat/workflow.js';

const ids = () => {
  let n = 0;
  return () => `id${++n}`;
};
const note = (key, source, ...contents) => ({ key, source, messages: contents.map((content) => ({ role: 'assistant', content, source })) });

describe('the inbox as the chat panel handles it', () => {
  it('seen, its missed count clears; with nothing missed nothing changes', () => {
    const threads = [{ id: 'a' }, { id: INBOX_ID, unread: true, unreadCount: 2, messages: [] }];
    expect(inboxSeen(threads)).toEqual([{ id: 'a' }, { id: INBOX_ID, unread: false, unreadCount: 0, messages: [] }]);
    expect(inboxSeen([{ id: INBOX_ID, unreadCount: 0, messages: [] }])).toBeNull();
    expect(inboxSeen([{ id: 'a' }])).toBeNull();
  });

  it('all read marks every note and leaves the other threads alone', () => {
    const other = { id: 'a', messages: [{ content: 'x' }] };
    const out = inboxAllRead([other, { id: INBOX_ID, unreadCount: 3, messages: [{ content: 'n1' }, { content: 'n2', read: true }] }]);
    expect(out[0]).toBe(other);
    expect(out[1]).toEqual({ id: INBOX_ID, unread: false, unreadCount: 0, messages: [{ content: 'n1', read: true }, { content: 'n2', read: true }] });
  });

  it('a note opened for the first time leaves the inbox for a thread of its own', () => {
    const n = note('k1', 'update', 'Version 2 is out.', 'It is faster.');
    const keep = { role: 'assistant', content: 'Another note.' };
    const threads = [{ id: INBOX_ID, unreadCount: 2, unread: true, messages: [...n.messages, keep] }, { id: 'a', messages: [] }];
    const r = takeNote(threads, n, { newId: ids(), now: () => 500 });
    expect(r.fromInbox).toBe(true);
    expect(r.report).toBe(false);
    expect(r.thread).toEqual({
      id: 'id1',
      title: expect.any(String),
      threadId: 'companion-id2',
      createdAt: 500,
      updatedAt: 500,
      messages: n.messages.map((m) => ({ ...m, tools: [] })),
      source: 'update',
      fromNote: 'k1'
    });
    expect(r.threads.map((t) => t.id)).toEqual(['id1', INBOX_ID, 'a']);
    expect(r.threads[1]).toEqual({ id: INBOX_ID, unreadCount: 1, unread: true, messages: [keep] });
  });

  it('a note opened again goes to the thread made from it before', () => {
    const n = note('k1', 'update', 'Hello.');
    const made = { id: 't', fromNote: 'k1', messages: [{ role: 'assistant', content: 'Hello.' }] };
    const r = takeNote([made, { id: INBOX_ID, unreadCount: 0, messages: [] }], n, { newId: ids(), now: () => 1 });
    expect(r.thread).toBe(made);
    expect(r.threads.length).toBe(2);
    expect(r.threads[1]).toMatchObject({ unreadCount: 0, unread: false });
  });

  it('the workflow package note carries the report to its thread; another note leaves it', () => {
    const pkg = note('w', REVEAL_SOURCE, 'Your package.');
    const inbox = { id: INBOX_ID, unreadCount: 1, messages: [...pkg.messages], workflowReport: 'REPORT' };
    const r = takeNote([inbox], pkg, { newId: ids(), now: () => 1 });
    expect(r.report).toBe(true);
    expect(r.thread.workflowReport).toBe('REPORT');
    expect(r.threads.find((t) => t.id === INBOX_ID).workflowReport).toBeUndefined();
    expect(r.threads.find((t) => t.id === r.thread.id)).toBe(r.thread);

    const other = takeNote([{ ...inbox, messages: [] }], note('u', 'update', 'x'), { newId: ids(), now: () => 1 });
    expect(other.report).toBe(false);
    expect(other.threads.find((t) => t.id === INBOX_ID).workflowReport).toBe('REPORT');
  });

  it('without an inbox the note still gets its thread and nothing is said to be taken', () => {
    const r = takeNote([], note('k', null, 'x'), { newId: ids(), now: () => 1 });
    expect(r.fromInbox).toBe(false);
    expect(r.thread.source).toBeUndefined();
    expect(r.threads).toEqual([r.thread]);
  });
});
