// The day's feature: the Dashboard button glows until its time ends or the
// user follows the button.
import { currentStep, dashboardGlows, ackStep } from '../companion/dashboard_tour.js';

// The longest a browser timer waits.
const TIMER_MAX_MS = 2 ** 31 - 1;

/**
 * `ask()` resolves the tour's state from the program; `changed(glowing)`
 * hears the button's glow turn on and off.
 */
export function createTourGlow({
  ask,
  changed,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t),
  now = () => Date.now(),
  ack = ackStep
}) {
  let step = null;
  let glow = false;
  let off = null;
  const set = (v) => {
    glow = v;
    changed(v);
  };
  function show(next) {
    step = next;
    set(dashboardGlows(next, now()));
    cancel(off);
    off = null;
    if (glow) off = later(() => set(false), Math.min(next.until - now(), TIMER_MAX_MS));
  }
  return {
    show,
    /** The tour's state asked again; none when it cannot be read. */
    refresh() {
      return ask()
        .then((a) => show(currentStep(a)))
        .catch(() => show(null));
    },
    /** The Dashboard button followed: the step is acknowledged and glows no more. */
    follow() {
      ack(step);
      set(false);
    },
    stop() {
      cancel(off);
      off = null;
    },
    get glowing() {
      return glow;
    }
  };
}
