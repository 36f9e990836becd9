// The workflow package's reveal as it plays: confetti falls for a while,
// the report's beats follow one another into its thread, and once the last
// is in, a follow-up question ends it. A beat lands only while the thread
// is still the one on screen.
import { confettiPieces, reportMessages, FOLLOW_UP, CONFETTI_MS, BEATS_AFTER_MS, BEAT_GAP_MS, FOLLOW_UP_AFTER_MS } from './workflow.js';

/**
 * `setConfetti(pieces)` draws the confetti (null clears it); `append(m)`
 * adds a message to the thread on screen; `shownWhole()` is told once the
 * report's last beat is in.
 */
export function createReveal({
  setConfetti,
  append,
  shownWhole,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t)
}) {
  let revealTimers = [];
  function cancelReveal() {
    for (const id of revealTimers) cancel(id);
    revealTimers = [];
  }
  function revealLater(ms, fn) {
    revealTimers.push(later(fn, ms));
  }
  return {
    cancel: cancelReveal,
    // `report` is the thread's report (null: confetti alone); `stillOpen()`
    // says whether its thread is still on screen.
    run(report, stillOpen) {
      cancelReveal();
      setConfetti(confettiPieces());
      revealLater(CONFETTI_MS, () => setConfetti(null));
      if (!report) return;
      const msgs = reportMessages(report);
      const add = (m) => {
        if (stillOpen()) append(m);
      };
      msgs.forEach((m, i) =>
        revealLater(BEATS_AFTER_MS + i * BEAT_GAP_MS, () => {
          add(m);
          if (i < msgs.length - 1 || !stillOpen()) return;
          shownWhole();
          revealLater(FOLLOW_UP_AFTER_MS, () => add({ role: 'assistant', content: FOLLOW_UP }));
        })
      );
    }
  };
}
