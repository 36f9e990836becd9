import { describe, it, expect } from 'vitest';
import { cleanMessages, mergeLoaded, upsertThread, resolveHealthNotices, noteSourceAt } from './thread_messages.js';
import { defaultTitle } from './titles.js';
import { INBOX_ID } from './nudges.js';

describe('messages as a thread keeps them', () => {
  it.each([
    [{ role: 'user', content: 'hi', thinking: true }, { role: 'user', content: 'hi', thinking: false }],
    [
      { role: 'assistant', content: 'x', tools: [{ status: 'running' }, { status: 'done', name: 'a' }] },
      { role: 'assistant', content: 'x', thinking: false, tools: [{ status: 'done', name: 'a' }] }
    ],
    [{ role: 'assistant', content: 'x', tools: [{ status: 'running' }] }, { role: 'assistant', content: 'x', thinking: false }]
  ])('%o is kept as %o', (m, want) => {
    const before = structuredClone(m);
    expect(cleanMessages([m])).toEqual([want]);
    expect(m).toEqual(before);
  });
});

describe('stored threads joined with those made before they were read', () => {
  const t = (id, threadId, texts, updatedAt) => ({ id, threadId, messages: texts, updatedAt });

  it('skips a stored thread already in memory, joins a conversation gone on in memory, and keeps the rest', () => {
    const inMemory = [t('m1', 'conv-a', ['new'], 50), t('same', 'conv-s', ['mem'], 5), t('m2', 'conv-x', ['only here'], 7)];
    const loaded = [t('s1', 'conv-a', ['old'], 40), t('same', 'conv-s', ['stored'], 1), t('s2', 'conv-b', ['stored b'], 3)];
    const { threads, currentId } = mergeLoaded(inMemory, loaded, 'm1');
    expect(threads).toEqual([
      t('same', 'conv-s', ['mem'], 5),
      t('m2', 'conv-x', ['only here'], 7),
      t('s1', 'conv-a', ['old', 'new'], 50),
      t('s2', 'conv-b', ['stored b'], 3)
    ]);
    expect(currentId).toBe('s1');
  });

  it('the inbox is never joined by its conversation, and the thread on screen stays when it was not joined', () => {
    const inMemory = [t(INBOX_ID, 'conv-i', ['note'], 9)];
    const loaded = [t('s1', 'conv-i', ['stored'], 2)];
    const { threads, currentId } = mergeLoaded(inMemory, loaded, INBOX_ID);
    expect([threads.map((x) => x.id), currentId]).toEqual([[INBOX_ID, 's1'], INBOX_ID]);
  });
});

describe('the conversation on screen written into its thread', () => {
  const said = [
    { role: 'user', content: 'Where is the harbour plan?', thinking: false },
    { role: 'assistant', content: 'In your notes.', thinking: true }
  ];
  const kept = cleanMessages(said);
  const stored = { id: 'c1', threadId: 'conv-1', title: 'Harbour', createdAt: 10, updatedAt: 20, unread: true, unreadCount: 2, pinned: true };
  const titled = { ...stored, titledAt: 15 };

  it.each([
    ['a titled thread, touched', titled, true, { ...titled, messages: kept, title: 'Harbour', updatedAt: 99, unread: false, unreadCount: 0 }],
    ['an untitled thread, not touched', stored, false,
      { ...stored, messages: kept, title: defaultTitle(kept), updatedAt: 20, unread: false, unreadCount: 0 }]
  ])('%s keeps its place and first time', (_, had, touch, want) => {
    const other = { id: 'c0', threadId: 'conv-0', messages: [] };
    const r = upsertThread([other, had], { id: 'c1', touch, threadId: 'conv-1', messages: said, now: 99, newId: () => 'unused' });
    expect(r.id).toBe('c1');
    expect(r.threads).toEqual([other, want]);
  });

  it('a new thread comes first with a new id and the default title', () => {
    const r = upsertThread([stored], { id: null, threadId: 'conv-2', messages: said, touch: false, now: 50, newId: () => 'n1' });
    expect(r.id).toBe('n1');
    expect(r.threads[0]).toEqual({
      id: 'n1', messages: kept, title: defaultTitle(kept), createdAt: 50, updatedAt: 50, threadId: 'conv-2', unread: false, unreadCount: 0
    });
    expect(r.threads.slice(1)).toEqual([stored]);
  });

  it('the inbox is always called Inbox', () => {
    const inbox = { id: INBOX_ID, threadId: 'conv-i', title: 'Something else', createdAt: 1, updatedAt: 1 };
    const r = upsertThread([inbox], { id: INBOX_ID, threadId: 'conv-i', messages: said, touch: true, now: 7, newId: () => 'x' });
    expect(r.threads[0].title).toBe('Inbox');
  });
});

describe('health notices marked fixed', () => {
  const health = (resolved) => ({ role: 'assistant', source: 'health', content: 'The daemon stopped.', ...(resolved === undefined ? {} : { resolved }) });
  it('marks every open notice in every thread, leaves threads without one as they were', () => {
    const quiet = { id: 'q', messages: [{ role: 'user', content: 'hi' }, health(true)] };
    const noisy = { id: 'n', messages: [health(), { role: 'assistant', source: 'nudge', content: 'x' }, health(false)] };
    const empty = { id: 'e' };
    const r = resolveHealthNotices([quiet, noisy, empty]);
    expect(r.changed).toBe(true);
    expect(r.threads[0]).toBe(quiet);
    expect(r.threads[2]).toBe(empty);
    expect(r.threads[1].messages).toEqual([health(true), noisy.messages[1], health(true)]);
    expect(noisy.messages[0]).toEqual(health());
    expect(resolveHealthNotices([quiet, empty]).changed).toBe(false);
  });
});

describe('the source of the note a message belongs to', () => {
  const messages = [
    { role: 'assistant', source: 'nudge', content: 'a' },
    { role: 'assistant', content: 'b' },
    { role: 'user', content: 'c' },
    { role: 'assistant', content: 'd' },
    { role: 'assistant', source: 'health', content: 'e' },
    { role: 'assistant', content: 'f' }
  ];
  it.each([
    [0, 'nudge'],
    [1, 'nudge'],
    [2, null],
    [3, null],
    [4, 'health'],
    [5, 'health'],
    [9, null],
    [-1, null]
  ])('message %i: %s', (i, want) => expect(noteSourceAt(messages, i)).toBe(want));
});
