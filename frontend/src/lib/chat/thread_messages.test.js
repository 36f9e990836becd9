import { describe, it, expect } from 'vitest';
import { cleanMessages, mergeLoaded } from './thread_messages.js';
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
