// Threads an earlier version kept in local storage before the history store
// existed: either one array under the plain key, or (".v2") an index of keys
// that each hold one thread. The store carries them over once and then has
// them removed; a copy that cannot be read is left where it is, to be tried
// again at the next start.

export const SESSIONS_KEY = 'tarnwick.companion.sessions';
export const INDEX_KEY = `${SESSIONS_KEY}.v2`;
export const BODY_PREFIX = `${SESSIONS_KEY}.body.`;
// The conversation on screen as the oldest versions kept it: its messages.
export const CURRENT_KEY = 'tarnwick.companion.thread';

function parsed(storage, key) {
  const text = storage.getItem(key);
  return text === null ? undefined : JSON.parse(text);
}

/** The legacy threads in `storage` (a Storage); throws with the reason when they cannot be read. */
export function readLegacyThreads(storage) {
  const index = parsed(storage, INDEX_KEY);
  if (index !== undefined) {
    if (!Array.isArray(index) || !index.every((k) => typeof k === 'string' && k.startsWith(BODY_PREFIX)))
      throw new Error('Saved chat index is invalid');
    const out = [];
    for (const key of index) {
      const t = parsed(storage, key);
      if (t === undefined) continue;
      if (!t || typeof t !== 'object' || Array.isArray(t) || typeof t.id !== 'string') throw new Error('Saved chat is invalid');
      out.push(t);
    }
    return out;
  }
  const plain = parsed(storage, SESSIONS_KEY);
  if (plain === undefined) return [];
  if (!Array.isArray(plain)) throw new Error('Invalid saved chat history');
  return plain.filter((t) => t && typeof t === 'object' && typeof t.id === 'string');
}

/** Removes every legacy copy of the threads; errors are ignored. */
export function clearLegacyThreads(storage) {
  try {
    const keys = [];
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null && k.startsWith(BODY_PREFIX)) keys.push(k);
    }
    for (const k of [SESSIONS_KEY, INDEX_KEY, ...keys]) storage.removeItem(k);
  } catch {
    /* ignored */
  }
}

/** The store's `legacy` option over `storage`. */
export function legacyThreads(storage) {
  return { read: async () => readLegacyThreads(storage), clear: () => clearLegacyThreads(storage) };
}

/** The messages of the oldest versions' current conversation: a list, empty when missing or not a list. */
export function readLegacyCurrent(storage) {
  try {
    const v = parsed(storage, CURRENT_KEY);
    return Array.isArray(v) ? v.filter((m) => m && typeof m === 'object') : [];
  } catch {
    return [];
  }
}
