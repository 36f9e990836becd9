// One-off timers a component owns: all of them are cleared when it goes.
export function createTimers() {
  const pending = new Set();
  return {
    /** Runs fn after ms, unless cleared first. */
    later(ms, fn) {
      const t = setTimeout(() => {
        pending.delete(t);
        fn();
      }, ms);
      pending.add(t);
    },
    clearAll() {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    }
  };
}
