// Push to open: holding the pointer against the screen edge where the drop
// sits opens it. The desktop program reports the pointer inside the drop's
// watch zone; the page decides whether it presses on the wall.

const HOLD_MS = 150;
const QUIET_MS = 400;

/**
 * Whether a pointer position presses on the dock's own screen side (within
 * 2 px): an edge on its side, a corner on either of its two sides, the notch
 * on the top; a free drop has no wall.
 */
export function againstWall(dock, screen, p) {
  if (!dock || !screen || !p || typeof p.x !== 'number' || typeof p.y !== 'number') return false;
  const gap = { left: p.x, right: screen.width - p.x, top: p.y, bottom: screen.height - p.y };
  const on = (side) => gap[side] <= 2;
  if (dock.kind === 'edge') return on(dock.side);
  if (dock.kind === 'notch') return on('top');
  if (dock.kind === 'corner') return on(dock.corner.startsWith('t') ? 'top' : 'bottom') || on(dock.corner.endsWith('l') ? 'left' : 'right');
  return false;
}

/**
 * The push detector. A press that lasts 150 ms fires once; the pointer has to
 * leave the wall before it can fire again. For 400 ms after the watch zone
 * changed a press does not count and must be let go first, so that a pointer
 * already resting on the edge does not open the drop the moment it tucks in.
 */
export class PushDetector {
  constructor({ onFire, now = () => Date.now(), setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {}) {
    this.onFire = onFire ?? (() => {});
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.armed = true;
    this.quietUntil = 0;
    this.timer = null;
  }
  cancel() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
  /** The watch zone changed: nothing counts for a short while. */
  restart() {
    this.cancel();
    this.quietUntil = this.now() + QUIET_MS;
  }
  observe(pressed) {
    if (!pressed) {
      this.armed = true;
      this.cancel();
      return;
    }
    if (this.now() < this.quietUntil) {
      this.armed = false;
      this.cancel();
      return;
    }
    if (!this.armed || this.timer !== null) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.armed = false;
      this.onFire();
    }, HOLD_MS);
  }
}
