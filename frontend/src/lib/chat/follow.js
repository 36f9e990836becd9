// The message list follows its bottom while a reply grows, unless the user
// scrolled away: a wheel upwards or a scroll that leaves the bottom stops it,
// a wheel downwards at the bottom (or the "Scroll to latest" button) resumes
// it. Each thread remembers where the user left it.

export const BOTTOM_SLACK_PX = 2;
export const SMOOTH_MS = 320;
export const WHEEL_WINDOW_MS = 150;
export const LATEST_BUTTON_PX = 48;
export const MEMORY_MAX = 1000;
// A scroll counts as the user's only this soon after their hand was on the
// list: the layout settling (messages drawn only once in view) moves it too.
export const USER_INPUT_MS = 1000;

/** The ease-out cubic of the smooth scroll. */
export const easeOut = (t) => 1 - (1 - t) ** 3;

export class ListFollower {
  /**
   * `deps`: raf/caf (animation frames), now() in ms, setTimeout/clearTimeout,
   * changed(): whether the list follows (or the button shows) may have changed.
   */
  constructor(deps = {}) {
    this.d = {
      raf: (fn) => requestAnimationFrame(fn),
      caf: (id) => cancelAnimationFrame(id),
      now: () => performance.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
      changed: () => {},
      ...deps
    };
    this.el = null;
    this.following = true;
    this.paused = false;
    this.wheelWindow = null;
    this.smooth = null;
    this.jump = null;
    this.selfTop = null;
    this.thread = null;
    // Set while a shown thread waits for its list to be visible.
    this.restoring = null;
    this.memory = new Map();
    this.lastInput = -Infinity;
    this.pendingTop = null;
  }

  /** The user pressed on the list (its scroll bar), touched it or used a key there. */
  userInput() {
    this.lastInput = this.d.now();
    this.pendingTop = null;
  }

  attach(el) {
    this.el = el;
  }

  distance() {
    const el = this.el;
    return el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
  }

  /** The "Scroll to latest" button shows. */
  get showLatest() {
    return !!this.el && !this.following && this.distance() > LATEST_BUTTON_PX;
  }

  _blocked() {
    return !this.following || this.paused || this.wheelWindow !== null;
  }

  // The page's own scroll: its scroll event only records the position.
  _set(top) {
    const el = this.el;
    el.scrollTop = top;
    this.selfTop = el.scrollTop;
  }

  _bottom() {
    return Math.max(0, this.el.scrollHeight - this.el.clientHeight);
  }

  _stopSmooth() {
    if (this.smooth === null) return;
    this.d.caf(this.smooth);
    this.smooth = null;
  }

  /** The last message or the content's size changed: to the bottom at the next frame. */
  contentChanged() {
    if (this.restoring !== null) return this._restore();
    if (this.pendingTop !== null && this.el) {
      // The thread's messages are still being laid out: its place is further down.
      this._set(Math.min(this.pendingTop, this._bottom()));
      if (this.el.scrollTop >= this.pendingTop - 1) this.pendingTop = null;
      return;
    }
    if (!this.el || this._blocked() || this.smooth !== null || this.jump !== null) return;
    this.jump = this.d.raf(() => {
      this.jump = null;
      if (this.el && !this._blocked() && this.smooth === null) this._set(this._bottom());
    });
  }

  /** A smooth scroll to the bottom (after a beat, a user message, a tool row). */
  smoothToBottom() {
    if (!this.el || this._blocked() || this.distance() <= 1) return;
    this._stopSmooth();
    const from = this.el.scrollTop;
    const start = this.d.now();
    this.smoothStart = start;
    const step = () => {
      this.smooth = null;
      if (!this.el || this._blocked()) return;
      const t = Math.min(1, (this.d.now() - start) / SMOOTH_MS);
      this._set(from + (this._bottom() - from) * easeOut(t));
      if (t < 1 && this.distance() > 1) this.smooth = this.d.raf(step);
    };
    this.smooth = this.d.raf(step);
  }

  onScroll() {
    if (!this.el) return;
    const own = this.selfTop !== null && Math.abs(this.el.scrollTop - this.selfTop) <= 1;
    this.selfTop = null;
    // A glide under way moves the list; so does the layout under it.
    const gliding = this.smooth !== null && this.lastInput < this.smoothStart;
    const user = !own && !gliding && this.d.now() - this.lastInput < USER_INPUT_MS;
    if (user && this.distance() > BOTTOM_SLACK_PX) {
      this.following = false;
      this._stopSmooth();
    }
    this.record();
    this.d.changed();
  }

  onWheel(deltaY) {
    this.userInput();
    if (deltaY < 0) {
      this.following = false;
      this._stopSmooth();
      if (this.wheelWindow !== null) this.d.clearTimeout(this.wheelWindow);
      this.wheelWindow = this.d.setTimeout(() => {
        this.wheelWindow = null;
        if (this.distance() <= BOTTOM_SLACK_PX) this.following = true;
        this.d.changed();
      }, WHEEL_WINDOW_MS);
    } else if (deltaY > 0 && this.wheelWindow === null && this.distance() <= BOTTOM_SLACK_PX) {
      this.following = true;
    }
    this.d.changed();
  }

  /**
   * Older messages are put above what the reader sees (`grow` adds them and
   * resolves once they are drawn): the list keeps its place, its offset
   * growing by the height added.
   */
  async prepend(grow) {
    const el = this.el;
    if (!el) return grow();
    this._stopSmooth();
    this.pendingTop = null;
    const height = el.scrollHeight;
    const top = el.scrollTop;
    await grow();
    if (this.el !== el) return;
    this._set(top + (el.scrollHeight - height));
    this.record();
    this.d.changed();
  }

  /** The "Scroll to latest" button. */
  toLatest() {
    this.following = true;
    this.smoothToBottom();
    this.d.changed();
  }

  record(thread = this.thread) {
    if (!this.el || this.paused || this.restoring !== null || thread == null || this.el.clientHeight === 0) return;
    this.memory.delete(thread);
    this.memory.set(thread, { top: this.el.scrollTop, following: this.following });
    while (this.memory.size > MEMORY_MAX) this.memory.delete(this.memory.keys().next().value);
  }

  /** The list is about to show another thread: remember this one's place. */
  leave() {
    this.record();
    this.paused = true;
    this._stopSmooth();
  }

  /** `thread` is shown: back where it was left, or at its bottom. */
  show(thread) {
    this.thread = thread;
    this.pendingTop = null;
    this.paused = true;
    this.restoring = this.memory.get(thread) ?? null;
    if (this.restoring === null) this.restoring = { top: null, following: true };
    this.d.raf(() => this._restore());
  }

  // Restores once the list has a size; until then memory stays paused.
  _restore() {
    const want = this.restoring;
    if (want === null || !this.el || this.el.clientHeight === 0) return;
    this.restoring = null;
    this.following = want.following;
    const top = want.top === null || want.following ? null : Math.max(0, want.top);
    this._set(top === null ? this._bottom() : Math.min(top, this._bottom()));
    this.pendingTop = top !== null && this.el.scrollTop < top - 1 ? top : null;
    this.paused = false;
    this.d.changed();
  }
}
