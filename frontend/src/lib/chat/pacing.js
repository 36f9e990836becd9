// The working indicator's label, paced so that a quick run of tools stays
// readable: a label holds for at least 700 ms before the next one replaces
// it, and once no tool runs the label stays 1,200 ms more before its area
// collapses.

export const LABEL_MIN_MS = 700;
export const LABEL_CLEAR_MS = 1200;

/**
 * `show(label | null)` is called with each label to draw. `set(label)` gives
 * the label asked for now; a change arriving before a pending one is drawn
 * replaces it.
 */
export class LabelPacer {
  constructor(show, deps = {}) {
    this.show = show;
    this.now = deps.now ?? (() => Date.now());
    this.setTimeout = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimeout = deps.clearTimeout ?? ((id) => clearTimeout(id));
    this.shown = null;
    this.changedAt = -Infinity;
    this.wanted = null;
    this.timer = null;
  }

  set(label) {
    const next = label || null;
    if (next === this.wanted && (this.timer !== null || next === this.shown)) return;
    this.wanted = next;
    this.cancel();
    if (next === this.shown) return;
    const since = this.now() - this.changedAt;
    const wait = Math.max(0, LABEL_MIN_MS - since, next === null ? LABEL_CLEAR_MS : 0);
    if (wait === 0) this.apply(next);
    else
      this.timer = this.setTimeout(() => {
        this.timer = null;
        this.apply(next);
      }, wait);
  }

  apply(label) {
    this.shown = label;
    this.changedAt = this.now();
    this.show(label);
  }

  cancel() {
    if (this.timer !== null) this.clearTimeout(this.timer);
    this.timer = null;
  }
}
