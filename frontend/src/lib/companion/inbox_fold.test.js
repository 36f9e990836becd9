import { describe, it, expect } from 'vitest';
import { readLegacyNotes, foldIntoInbox } from './inbox_fold.js';
import { newInbox } from '../chat/nudges.js';

const said = (content) => ({ role: 'assistant', content });

describe('folding older notes into the inbox', () => {
  it('reads the legacy list as notes, at most the last 99, and anything unreadable as none', () => {
    const many = Array.from({ length: 120 }, (_, i) => ({ text: `note ${i}`, source: 'tip', createdAt: i }));
    const read = (v) => () => v;
    expect(readLegacyNotes(read(many)).map((n) => n.text)).toEqual(many.slice(21).map((n) => n.text));
    for (const bad of [null, 'text', { text: 'x' }, 5]) expect(readLegacyNotes(read(bad))).toEqual([]);
    expect(readLegacyNotes(read([{ text: 'ok' }, { text: '  ' }, null, 'x']))).toEqual([
      { text: 'ok', source: null, createdAt: 0, unread: true }
    ]);
  });

  it('keeps an existing inbox and its report, adds the notes oldest first and counts the unread ones folded', () => {
    const inbox = { ...newInbox(10), messages: [{ ...said('Earlier note'), noteId: 'n0', source: 'tip' }], workflowReport: 'kept report', unreadCount: 5, unread: true };
    const threads = [
      inbox,
      { id: 'old', source: 'work_patterns_analysis', createdAt: 300, messages: [said('Your package')], workflowReport: 'old report', unread: false },
      { id: 'mine', source: 'tip', createdAt: 200, messages: [said('A tip'), { role: 'user', content: 'thanks' }] }
    ];
    const r = foldIntoInbox(threads, [{ text: 'Legacy|||two beats', source: 'reminder', createdAt: 100, unread: true }]);
    expect(r.folded).toBe(2);
    expect(r.threads.map((t) => t.id)).toEqual(['inbox', 'mine']);
    const got = r.threads[0];
    expect(got.messages.map((m) => m.source ?? null)).toEqual(['tip', 'reminder', null, 'work_patterns_analysis']);
    expect(got.messages.slice(0, 3).map((m) => m.content)).toEqual(['Earlier note', 'Legacy', 'two beats']);
    expect([got.unread, got.unreadCount, got.workflowReport]).toEqual([true, 1, 'kept report']);
    // Once folded, nothing is left to fold.
    expect(foldIntoInbox(r.threads, [])).toBe(null);
  });
});
