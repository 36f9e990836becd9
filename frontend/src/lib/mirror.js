// A window's copy of some state the desktop program holds: pages subscribe
// to it; it is read once when installed and again on every event the host
// sends when that state changes.

/**
 * `on` registers an event listener (the event module's `on`); `log`
 * receives `listenFailed` when listening is impossible.
 */
export function createMirror(initial, { on, log, event, listenFailed }) {
  let state = initial;
  const subscribers = new Set();
  let installed = false;
  return {
    get: () => state,
    set(next) {
      state = next;
      for (const s of [...subscribers]) s(state);
    },
    subscribe(fn) {
      subscribers.add(fn);
      fn(state);
      return () => subscribers.delete(fn);
    },
    /** Once per window: `load` now and on every `event`. */
    install(load) {
      if (installed) return;
      installed = true;
      load();
      try {
        on(event, () => load());
      } catch (e) {
        log.warn(listenFailed, e);
      }
    }
  };
}
