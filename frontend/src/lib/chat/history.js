// The chat history store: the list of threads in memory, written to the
// desktop program in the background, one document per thread. Writes that
// fail stay queued and are retried with a growing delay; threads beyond the
// limits are archived, never silently dropped.
import { call } from './commands.js';

export const HISTORY_LIMIT = 1000;
export const HISTORY_BUDGET = 33554432;
export const SAVE_FAILED = 'Chat changes could not be saved. Keep this window open and copy any important text.';

/** The desktop program's history commands; `merge` saves through the merging command. */
export function desktopBackend({ invoke = call, merge = false } = {}) {
  return {
    async load() {
      const text = String((await invoke('historyLoad', {})) ?? '');
      const lines = text.split('\n');
      let quarantined = 0;
      try {
        const head = JSON.parse(lines[0] || '{}');
        if (head && Number.isFinite(head.quarantined)) quarantined = head.quarantined;
      } catch {
        /* a header that does not parse counts as none */
      }
      return { documents: lines.slice(1).filter((l) => l.trim() !== ''), quarantined };
    },
    save: (id, body) => invoke(merge ? 'historyMerge' : 'historySave', { id, body }),
    remove: (id) => invoke('historyDelete', { id }),
    archive: (id) => invoke('historyArchive', { id })
  };
}

/** A store over a storage area, for pages running outside the desktop program. */
export function localBackend(storage, prefix) {
  return {
    async load() {
      const documents = [];
      for (let i = 0; i < storage.length; i++) {
        const k = storage.key(i);
        if (k && k.startsWith(prefix)) documents.push(storage.getItem(k));
      }
      return { documents, quarantined: 0 };
    },
    async save(id, body) {
      storage.setItem(prefix + id, body);
    },
    async remove(id) {
      storage.removeItem(prefix + id);
    },
    async archive(id) {
      const v = storage.getItem(prefix + id);
      if (v !== null) storage.setItem(`${prefix.replace(/\.$/, '')}-archive.${id}`, v);
      storage.removeItem(prefix + id);
    }
  };
}

// Keys of the history outside the desktop program, and of an older copy.
export const DOC_PREFIX = 'tarnwick.companion.sessions.doc.';
export const LEGACY_INDEX_KEY = 'tarnwick.companion.sessions.v2';
export const LEGACY_BODY_PREFIX = 'tarnwick.companion.sessions.body.';

function storageArea(win = globalThis.window) {
  try {
    return win?.localStorage ?? null;
  } catch {
    return null;
  }
}

/**
 * The backend a chat page keeps its history with: the desktop program's when
 * the page runs inside it (its bridge is there), else the page's own storage
 * under `tarnwick.companion.sessions.doc.`.
 */
export function pageBackend({ merge = false, win = globalThis.window, invoke = call } = {}) {
  const inShell = typeof win?.webkit?.messageHandlers?.tarnwick?.postMessage === 'function';
  const storage = inShell ? null : storageArea(win);
  return storage ? localBackend(storage, DOC_PREFIX) : desktopBackend({ invoke, merge });
}

/**
 * The copy of the history an older version kept in local storage: an index
 * (`...sessions.v2`) of keys under `...sessions.body.`, one thread each.
 * `read` throws when the copy is damaged, so the store leaves it where it
 * is; `clear` removes the index and every body key. The plain list under
 * `tarnwick.companion.sessions` is not part of it: the quib's own chat keeps
 * its earlier chats there today, and taking or removing that list would
 * empty the quib's list or bring back chats deleted here.
 */
export function legacyCopy(storage = storageArea()) {
  return {
    read() {
      const index = storage ? storage.getItem(LEGACY_INDEX_KEY) : null;
      if (index === null) return [];
      let keys;
      try {
        keys = JSON.parse(index);
      } catch {
        keys = null;
      }
      if (!Array.isArray(keys) || !keys.every((k) => typeof k === 'string' && k.startsWith(LEGACY_BODY_PREFIX)))
        throw new Error('Saved chat index is invalid');
      const threads = [];
      for (const k of keys) {
        const body = storage.getItem(k);
        if (body === null) continue;
        let t;
        try {
          t = JSON.parse(body);
        } catch {
          t = null;
        }
        if (!t || typeof t !== 'object' || Array.isArray(t) || typeof t.id !== 'string') throw new Error('Saved chat is invalid');
        threads.push(t);
      }
      return threads;
    },
    clear() {
      if (!storage) return;
      const gone = [LEGACY_INDEX_KEY];
      for (let i = 0; i < storage.length; i++) {
        const k = storage.key(i);
        if (k && k.startsWith(LEGACY_BODY_PREFIX)) gone.push(k);
      }
      for (const k of gone) {
        try {
          storage.removeItem(k);
        } catch {
          /* left for the next start */
        }
      }
    }
  };
}

export function recoveryText(n) {
  if (n <= 0) return '';
  if (n === 1) return 'One saved chat could not be read. Your other chats were recovered.';
  return `${n} saved chats could not be read. Your other chats were recovered.`;
}

export class ChatHistoryStore {
  constructor(backend, options = {}) {
    this.backend = backend;
    this.limit = options.limit ?? HISTORY_LIMIT;
    this.budget = options.budgetChars ?? Infinity;
    this.recency = options.recency ?? ((t) => t.updatedAt ?? 0);
    this.keep = options.keep ?? (() => false);
    this.flushDelayMs = options.flushDelayMs ?? 50;
    this.legacy = options.legacy ?? null;
    this.onStatus = options.onStatus ?? (() => {});
    this.setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimeout ?? ((id) => clearTimeout(id));
    this._resetState();
    this.resets = 0;
  }

  _resetState() {
    /** @type {Map<string, any>} id -> the object last stored */
    this.stored = new Map();
    /** @type {Map<string, {doc: any, drop: null|'delete'|'archive', seq: number}>} */
    this.pending = new Map();
    this.ready = false;
    this.legacyIds = null;
    this.retryMs = 1000;
    this.timer = null;
    this.running = null;
    this.again = false;
    this.seq = 0;
    this._warning = '';
    this.last = { threads: 0, bytes: 0, unreadable: 0, ms: 0 };
  }

  recoveryWarning() {
    return this._warning;
  }
  lastLoad() {
    return { ...this.last };
  }
  has(id) {
    return this.stored.has(id);
  }
  hasPending(id) {
    return this.pending.has(id);
  }
  adopt(thread) {
    if (thread && typeof thread.id === 'string' && !this.pending.has(thread.id)) this.stored.set(thread.id, thread);
  }

  async load() {
    const started = Date.now();
    const { documents, quarantined } = await this.backend.load();
    let unreadable = Number(quarantined) || 0;
    let bytes = 0;
    const threads = [];
    for (const doc of documents) {
      let t = null;
      try {
        t = JSON.parse(doc);
      } catch {
        t = null;
      }
      if (!t || typeof t !== 'object' || typeof t.id !== 'string') {
        unreadable += 1;
        console.warn('Chat history: unreadable thread skipped');
        continue;
      }
      bytes += String(doc).length;
      this.stored.set(t.id, t);
      threads.push(t);
    }
    this._warning = recoveryText(unreadable);
    const loadedCount = threads.length;
    // A copy that cannot be read stays where it is: clearing it would lose
    // what it holds.
    let old = null;
    if (this.legacy) {
      try {
        old = (await this.legacy.read()) ?? [];
      } catch {
        console.warn('Chat history: legacy localStorage copy left unread');
      }
    }
    if (old) {
      const fresh = old.filter((t) => t && typeof t.id === 'string' && !this.stored.has(t.id));
      for (const t of fresh) this._queue(t.id, t, null);
      threads.push(...fresh);
      if (fresh.length === 0) {
        try {
          this.legacy.clear();
        } catch {
          /* ignored */
        }
      } else {
        this.legacyIds = new Set(fresh.map((t) => t.id));
      }
    }
    threads.sort((a, b) => this.recency(b) - this.recency(a));
    this.last = { threads: loadedCount, bytes, unreadable, ms: Date.now() - started };
    this.ready = true;
    if (this.pending.size > 0) this._schedule(0);
    return threads;
  }

  _queue(id, doc, drop) {
    const prev = this.pending.get(id);
    this.pending.set(id, {
      doc: doc ?? (drop ? null : prev?.doc ?? null),
      drop,
      seq: ++this.seq
    });
  }

  /** The threads kept by the limits, in the caller's order. */
  fit(threads) {
    const keepSet = new Set();
    let count = 0;
    let chars = 0;
    for (const t of threads) {
      if (this.keep(t)) {
        keepSet.add(t);
        count += 1;
        chars += JSON.stringify(t).length;
      }
    }
    const others = threads.filter((t) => !keepSet.has(t)).sort((a, b) => this.recency(b) - this.recency(a));
    for (const t of others) {
      const len = JSON.stringify(t).length;
      if (count + 1 > this.limit || chars + len > this.budget) continue;
      keepSet.add(t);
      count += 1;
      chars += len;
    }
    return threads.filter((t) => keepSet.has(t));
  }

  save(threads) {
    const kept = this.fit(threads);
    const keptIds = new Set(kept.map((t) => t.id));
    const given = new Map(threads.map((t) => [t.id, t]));
    for (const t of kept) {
      if (this.stored.get(t.id) === t) {
        const p = this.pending.get(t.id);
        if (p && !p.drop) this.pending.delete(t.id);
      } else {
        this._queue(t.id, t, null);
      }
    }
    const ids = new Set([...this.stored.keys(), ...this.pending.keys(), ...given.keys()]);
    for (const id of ids) {
      if (keptIds.has(id)) continue;
      if (given.has(id)) {
        // Trimmed: archived, first written when it never was.
        const doc = this.pending.get(id)?.doc ?? (this.stored.has(id) ? null : given.get(id));
        this._queue(id, doc, 'archive');
      } else if (!this.stored.has(id)) {
        this.pending.delete(id);
      } else {
        const p = this.pending.get(id);
        this.pending.set(id, { doc: p?.doc ?? null, drop: 'delete', seq: ++this.seq });
      }
    }
    if (this.ready) this._schedule(this.flushDelayMs);
    return kept;
  }

  _schedule(ms) {
    if (this.timer !== null) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.flush().catch(() => {});
    }, ms);
  }

  async flush() {
    if (this.running) {
      this.again = true;
      await this.running;
      if (this.pending.size > 0) return this.flush();
      return;
    }
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    this.running = this._pass();
    try {
      await this.running;
    } finally {
      this.running = null;
    }
    if (this.again && this.pending.size > 0) {
      this.again = false;
      return this.flush();
    }
  }

  async _pass() {
    const resets = this.resets;
    let failed = false;
    for (const [id, op] of [...this.pending.entries()]) {
      if (this.resets !== resets) return;
      try {
        if (op.doc) {
          await this.backend.save(id, JSON.stringify(op.doc));
          if (this.resets !== resets) return;
          this.stored.set(id, op.doc);
        }
        if (op.drop === 'delete') await this.backend.remove(id);
        else if (op.drop === 'archive') await this.backend.archive(id);
        if (this.resets !== resets) return;
        if (op.drop) this.stored.delete(id);
        if (this.pending.get(id)?.seq === op.seq) this.pending.delete(id);
      } catch {
        failed = true;
        console.warn('Chat history write failed');
      }
    }
    if (this.legacyIds && [...this.legacyIds].every((id) => this.stored.has(id) || !this.pending.has(id))) {
      this.legacyIds = null;
      try {
        this.legacy?.clear();
      } catch {
        /* ignored */
      }
    }
    if (failed) {
      this.onStatus(SAVE_FAILED);
      const wait = this.retryMs;
      this.retryMs = Math.min(30000, this.retryMs * 2);
      this._schedule(wait);
    } else {
      this.retryMs = 1000;
      this.onStatus('');
      if (this.pending.size > 0) this._schedule(this.flushDelayMs);
    }
  }

  reset() {
    this.resets += 1;
    if (this.timer !== null) this.clearTimer(this.timer);
    this._resetState();
    // The history was wiped, so it is known to be empty: chats saved from
    // here on are written without waiting for a load that will not come.
    this.ready = true;
    this.onStatus('');
  }
}
