// How long a dashboard page keeps the user waiting: from the request to show
// it to the first frame drawn once its code is in place and every command it
// sent since the request has been answered (but for usage events and log
// lines). Reported only under an
// end-to-end run, where the benchmark reads it from the program's log.
import { nextRequestNumber, waitingSince } from '$lib/host.js';

// Commands whose answer no page draws: usage events and log lines go out
// while a page is shown, and the page never waits for them.
const UNDRAWN = new Set(['analytics_send', 'frontend_log']);

/**
 * Starts timing the page `id`; `shown()` tells whether its component is on
 * screen. `report(id, ms, answeredMs)` is called once, with the time to the
 * frame after it settled and to the frame where it was first seen settled
 * (ms null when the page had not settled within `limitMs`). Returns the
 * function that stops the timing.
 */
export function timePagePaint(id, { shown, report, limitMs = 10000, frame = requestAnimationFrame, now = () => performance.now() }) {
  const t0 = now();
  const from = nextRequestNumber();
  let stopped = false;
  const check = () => {
    if (stopped) return;
    if (now() - t0 > limitMs) {
      stopped = true;
      report(id, null);
    } else if (shown() && waitingSince(from, UNDRAWN) === 0) {
      // This frame draws the settled page; the next one comes after it.
      const answered = now() - t0;
      frame(() => {
        if (stopped) return;
        stopped = true;
        report(id, now() - t0, answered);
      });
    } else {
      frame(check);
    }
  };
  frame(check);
  return () => (stopped = true);
}
