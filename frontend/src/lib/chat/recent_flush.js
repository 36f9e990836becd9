// A conversation the panel leaves goes to the recent activity: once its
// reply under way ended, and one flush of a thread at a time.

/**
 * `underWay(id)` says whether a reply in thread `id` is under way;
 * `flush(id)` sends the thread to the recent activity (a promise);
 * `failed()` is told of a flush that failed.
 */
export function createRecentFlush({ underWay, flush, failed }) {
  const flushing = new Set();
  const flushAfterTurn = new Set();
  function flushRecent(id) {
    if (underWay(id)) {
      flushAfterTurn.add(id);
      return;
    }
    if (flushing.has(id)) return;
    flushing.add(id);
    flush(id)
      .catch(failed)
      .finally(() => flushing.delete(id));
  }
  return {
    flush: flushRecent,
    // The reply in thread `id` ended: a flush asked for meanwhile goes now.
    settled(id) {
      if (flushAfterTurn.delete(id)) flushRecent(id);
    }
  };
}
