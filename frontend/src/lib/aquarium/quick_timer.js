// The drop's quick buttons show a moment after the pointer came onto the
// drop and hide a moment after it left, so that a pointer passing over
// does not flash them; one pending change at a time.

export const QUICK_SHOW_MS = 350;
export const QUICK_HIDE_MS = 260;

/**
 * `isShown()`/`setShown(v)` are whether the buttons show; `mayShow()` says
 * whether they may when their moment comes (not while the drop is open,
 * hidden or dragged).
 */
export function createQuickTimer({
  isShown,
  setShown,
  mayShow,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t)
}) {
  let quickTimer = null;
  return {
    enter() {
      cancel(quickTimer);
      if (!isShown()) quickTimer = later(() => setShown(mayShow()), QUICK_SHOW_MS);
    },
    leave() {
      cancel(quickTimer);
      if (isShown()) quickTimer = later(() => setShown(false), QUICK_HIDE_MS);
    },
    cancel() {
      cancel(quickTimer);
    }
  };
}
