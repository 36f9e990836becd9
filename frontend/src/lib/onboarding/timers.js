// The timers of one page of the first-run flow: all of them stop together
// when the flow ends or the page goes.

export function createTimers() {
  const live = new Set();
  function later(ms, fn) {
    const t = setTimeout(() => {
      live.delete(t);
      fn();
    }, ms);
    live.add(t);
    return t;
  }
  function cancel(t) {
    if (t) {
      clearTimeout(t);
      live.delete(t);
    }
  }
  return {
    later,
    cancel,
    wait: (ms) => new Promise((r) => later(ms, r)),
    clear() {
      for (const t of live) clearTimeout(t);
      live.clear();
    }
  };
}
