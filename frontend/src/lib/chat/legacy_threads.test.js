import { describe, it, expect } from 'vitest';
import { readLegacyThreads, clearLegacyThreads, readLegacyCurrent, legacyThreads } from './legacy_threads.js';
import { ChatHistoryStore } from './history.js';

// A Storage over a plain object, as local storage behaves.
function storage(items = {}) {
  const m = new Map(Object.entries(items));
  return {
    get length() {
      return m.size;
    },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    keys: () => [...m.keys()].sort()
  };
}
const A = { id: 'a', title: 'A', messages: [], updatedAt: 2 };
const B = { id: 'b', title: 'B', messages: [], updatedAt: 1 };
const json = (v) => JSON.stringify(v);

describe('threads kept in local storage by earlier versions', () => {
  it('reads the indexed copy, the plain copy, or says why neither can be read', () => {
    const cases = [
      { name: 'nothing kept', items: {}, want: [] },
      { name: 'plain list; entries without a string id skipped', items: { 'tarnwick.companion.sessions': json([A, { id: 3 }, null, B]) }, want: [A, B] },
      { name: 'plain copy that is no list', items: { 'tarnwick.companion.sessions': json({ a: A }) }, error: 'Invalid saved chat history' },
      {
        name: 'index wins over the plain copy; a listed key that is gone is skipped',
        items: {
          'tarnwick.companion.sessions': json([B]),
          'tarnwick.companion.sessions.v2': json(['tarnwick.companion.sessions.body.a', 'tarnwick.companion.sessions.body.gone']),
          'tarnwick.companion.sessions.body.a': json(A)
        },
        want: [A]
      },
      { name: 'index naming another key', items: { 'tarnwick.companion.sessions.v2': json(['tarnwick.other']) }, error: 'Saved chat index is invalid' },
      { name: 'index that is no list', items: { 'tarnwick.companion.sessions.v2': json('x') }, error: 'Saved chat index is invalid' },
      {
        name: 'indexed thread without an id',
        items: { 'tarnwick.companion.sessions.v2': json(['tarnwick.companion.sessions.body.a']), 'tarnwick.companion.sessions.body.a': json({ title: 'A' }) },
        error: 'Saved chat is invalid'
      }
    ];
    for (const c of cases) {
      const s = storage(c.items);
      if (c.error) expect(() => readLegacyThreads(s), c.name).toThrow(c.error);
      else expect(readLegacyThreads(s), c.name).toEqual(c.want);
    }
  });

  it('clears every legacy key and leaves the rest', () => {
    const s = storage({
      'tarnwick.companion.sessions': '[]',
      'tarnwick.companion.sessions.v2': '[]',
      'tarnwick.companion.sessions.body.a': '{}',
      'tarnwick.companion.sessions.body.b': '{}',
      'tarnwick.companion.thread_id': 'companion-1'
    });
    clearLegacyThreads(s);
    expect(s.keys()).toEqual(['tarnwick.companion.thread_id']);
  });

  it('the current conversation of the oldest versions is a list of messages, else empty', () => {
    const m = [{ role: 'user', content: 'hi' }];
    expect(readLegacyCurrent(storage({ 'tarnwick.companion.thread': json(m) }))).toEqual(m);
    expect(readLegacyCurrent(storage({ 'tarnwick.companion.thread': json({ role: 'user' }) }))).toEqual([]);
    expect(readLegacyCurrent(storage({ 'tarnwick.companion.thread': '{not json' }))).toEqual([]);
    expect(readLegacyCurrent(storage())).toEqual([]);
  });

  it('the store carries a readable copy over and removes it once written; an unreadable one stays for the next start', async () => {
    const saved = new Map();
    const backend = {
      load: async () => ({ documents: [json(B)], quarantined: 0 }),
      save: async (id, doc) => void saved.set(id, doc),
      remove: async () => {},
      archive: async () => {}
    };
    const s = storage({ 'tarnwick.companion.sessions': json([A, B]) });
    const store = new ChatHistoryStore(backend, { legacy: legacyThreads(s), flushDelayMs: 0 });
    expect((await store.load()).map((t) => t.id)).toEqual(['a', 'b']);
    expect(store.lastLoad().threads).toBe(1);
    await store.flush();
    expect([...saved.keys()]).toEqual(['a']);
    expect(s.keys()).toEqual([]);

    const bad = storage({ 'tarnwick.companion.sessions': json({ a: A }) });
    const again = new ChatHistoryStore(backend, { legacy: legacyThreads(bad), flushDelayMs: 0 });
    expect((await again.load()).map((t) => t.id)).toEqual(['b']);
    await again.flush();
    expect(bad.keys()).toEqual(['tarnwick.companion.sessions']);
  });
});
