// A background refresh: runs `task` every `interval` ms (timed from the end
// of the previous run) while `active()` holds, and stops as soon as it does
// not. `kick()` starts it when it is idle; `stop()` ends it for good.
export function createRefresh({ task, active, interval = 3000, log = console }) {
  let timer = null;
  let running = false;
  let stopped = false;
  const schedule = () => {
    if (stopped || timer !== null || running || !active()) return;
    timer = setTimeout(async () => {
      timer = null;
      if (stopped || !active()) return;
      running = true;
      try {
        await task();
      } catch (e) {
        log.warn('Background refresh failed', e);
      } finally {
        running = false;
      }
      schedule();
    }, interval);
  };
  return {
    kick: schedule,
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    }
  };
}
