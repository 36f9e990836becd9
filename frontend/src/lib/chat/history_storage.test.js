import { describe, it, expect } from 'vitest';
import { localBackend, DOC_PREFIX } from './history.js';

// A storage area as the page's local storage behaves: keys in insertion order.
function area(entries = {}) {
  const m = new Map(Object.entries(entries));
  return {
    get length() {
      return m.size;
    },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    all: () => Object.fromEntries(m)
  };
}

describe('the chat history in the page storage', () => {
  it('loads the documents under its prefix, saves, deletes and archives each under its own key', async () => {
    const s = area({ [`${DOC_PREFIX}a`]: '{"id":"a"}', 'tarnwick.companion.sessions.doc-archive.z': '{"id":"z"}', other: 'x' });
    const b = localBackend(s, DOC_PREFIX);
    await b.save('b', '{"id":"b"}');
    await b.save('c', '{"id":"c"}');
    expect(await b.load()).toEqual({ documents: ['{"id":"a"}', '{"id":"b"}', '{"id":"c"}'], quarantined: 0 });
    await b.remove('b');
    await b.archive('c');
    await b.archive('nothing-there');
    expect(s.all()).toEqual({
      'tarnwick.companion.sessions.doc.a': '{"id":"a"}',
      'tarnwick.companion.sessions.doc-archive.z': '{"id":"z"}',
      other: 'x',
      'tarnwick.companion.sessions.doc-archive.c': '{"id":"c"}'
    });
  });
});
