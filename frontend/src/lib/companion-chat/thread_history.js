// The panel's threads kept in the chat history store: saved after each
// change (the store archiving the oldest beyond its limits), read back at
// start and joined with what the panel holds by then, the notes kept the
// older ways folded into the inbox, and threads titled from their first
// messages.
import { mergeLoaded } from '../chat/thread_messages.js';
import { wantsAutoTitle, applyAutoTitle } from '../chat/titles.js';
import { readLegacyNotes, foldIntoInbox, clearLegacyNotes } from '../companion/inbox_fold.js';
import { untitledThreads, titleRequest } from './threads.js';

export const UNREADABLE_WARNING = 'Saved chats could not be read. New chats are still being saved.';

/**
 * `store` is the history store; `threads()`/`setThreads()` read and replace
 * the panel's list; `record` takes the analytics; `call` asks the program.
 */
export function createThreadHistory({
  store,
  threads,
  setThreads,
  record,
  call,
  legacy = { read: readLegacyNotes, clear: clearLegacyNotes }
}) {
  const titling = new Set();

  function save() {
    const all = threads();
    const kept = store.save(all);
    if (kept.length < all.length) {
      // The store archived the oldest to stay within its limits.
      record('companion_history_archived', { archived: all.length - kept.length, kept: kept.length });
      setThreads(kept);
    }
  }

  // Notes kept the older ways join the inbox once, as unread.
  function foldOldNotes() {
    const r = foldIntoInbox(threads(), legacy.read());
    if (!r) return;
    setThreads(r.threads);
    save();
    legacy.clear();
    record('companion_inbox_migrated', { folded: r.folded });
  }

  /**
   * The stored threads joined after those in memory, `currentId` following
   * its stored record; returns it and the warning to show (empty for none).
   */
  async function load(currentId) {
    let loaded = [];
    let warning;
    try {
      loaded = await store.load();
      warning = store.recoveryWarning();
    } catch {
      warning = UNREADABLE_WARNING;
    }
    const inMemory = threads();
    const joined = mergeLoaded(inMemory, loaded, currentId);
    setThreads(joined.threads);
    if (joined.threads.length !== inMemory.length + loaded.length) save();
    const stats = store.lastLoad();
    record('companion_history_loaded', { ...stats, legacy_carried: loaded.length - stats.threads });
    return { currentId: joined.currentId, warning };
  }

  /** A title for thread `id` from the program, once at a time per thread. */
  async function title(id) {
    const t = threads().find((x) => x.id === id);
    if (!t || !wantsAutoTitle(t, titling.has(id))) return;
    titling.add(id);
    const count = t.messages.length;
    try {
      const text = String((await call('chatTitleThread', titleRequest(t))) ?? '').trim();
      if (text) {
        setThreads(threads().map((x) => (x.id === id ? applyAutoTitle(x, text, count) : x)));
        save();
      }
    } catch (e) {
      console.debug('thread title skipped:', e);
    } finally {
      titling.delete(id);
    }
  }

  /**
   * Threads that never got a real title, titled newest first, at most `max`
   * and one at a time, `wait()` between two; stops once `over()`.
   */
  async function titlePass(max, wait, over) {
    for (const [i, t] of untitledThreads(threads(), max).entries()) {
      if (over()) return;
      if (i > 0) await wait();
      await title(t.id);
    }
  }

  return { save, load, foldOldNotes, title, titlePass };
}
