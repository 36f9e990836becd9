// A drop hidden until a time shows again when that time comes: one timer,
// armed again whenever the hiding or its time changes, and a check that the
// page also makes now and then (a timer may be late after the machine
// slept).

/**
 * `hiddenUntil()` is the time (ms) the drop is hidden until, or null when it
 * is not hidden or hidden with no time; `show()` shows it.
 */
export function createHideTimer({
  hiddenUntil,
  show,
  now = () => Date.now(),
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t)
}) {
  let timer = null;
  function showWhenDue() {
    const until = hiddenUntil();
    if (until !== null && now() >= until) show();
  }
  return {
    arm() {
      cancel(timer);
      const until = hiddenUntil();
      if (until !== null) timer = later(showWhenDue, Math.max(0, until - now()));
    },
    showWhenDue,
    stop() {
      cancel(timer);
    }
  };
}
