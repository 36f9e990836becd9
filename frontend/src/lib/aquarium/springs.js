// Damped springs: the motion of every animated number of the aquarium. A
// spring is given as a duration (seconds) and a bounce (0 to 0.95); a set of
// named channels steps on animation frames only while one of them moves, so
// a drop at rest schedules nothing.

/** Stiffness and damping of a spring specification. */
export function springConstants({ duration = 0.5, bounce = 0 } = {}) {
  const w = (2 * Math.PI) / Math.max(0.01, duration);
  const zeta = 1 - Math.min(Math.max(bounce, 0), 0.95);
  return { k: w * w, c: 2 * zeta * w };
}

// A spring as a CSS timing curve, for what the page animates with CSS
// rather than frame by frame: the spring's step response sampled into a
// piecewise-linear `linear()` curve over the time it takes to settle.

/** The spring's step response (from 0 to its target 1) at time t seconds. */
export function stepResponse(spec, t) {
  const w = (2 * Math.PI) / Math.max(0.01, spec?.duration ?? 0.5);
  const zeta = 1 - Math.min(Math.max(spec?.bounce ?? 0, 0), 0.95);
  if (zeta >= 1) return 1 - Math.exp(-w * t) * (1 + w * t);
  const wd = w * Math.sqrt(1 - zeta * zeta);
  return 1 - Math.exp(-zeta * w * t) * (Math.cos(wd * t) + ((zeta * w) / wd) * Math.sin(wd * t));
}

const SCAN = 1 / 240;

/** Seconds until the response stays within 0.001 of 1 (scanned up to 6 s). */
export function settleTime(spec) {
  let last = 0;
  for (let i = 0; i * SCAN <= 6; i++) {
    const t = i * SCAN;
    if (Math.abs(1 - stepResponse(spec, t)) > 0.001) last = t;
    else if (t - last > 0.25) break;
  }
  return last + SCAN;
}

const decimals = (v) => {
  const n = Number(v.toFixed(4));
  return String(Object.is(n, -0) ? 0 : n);
};
const easings = new Map();

/**
 * The spring as `{ duration, curve }`: its settle time in whole milliseconds
 * and a `linear(…)` curve of max(24, settle × 60) equal steps ending at 1.
 * With a `gain` the curve is the response times that gain, capped at 1
 * (something that moves twice as fast as the spring and then stays).
 */
export function springEasing(spec, gain = 1) {
  const key = `${spec?.duration ?? 0.5}/${spec?.bounce ?? 0}/${gain}`;
  const known = easings.get(key);
  if (known) return known;
  const settle = settleTime(spec);
  const n = Math.max(24, Math.round(settle * 60));
  const points = [];
  const at = (t) => {
    const v = stepResponse(spec, t);
    return gain === 1 ? v : Math.min(1, Math.max(0, gain * v));
  };
  for (let i = 0; i <= n; i++) points.push(i === n ? '1' : decimals(at((settle * i) / n)));
  const out = Object.freeze({ duration: Math.round(settle * 1000), curve: `linear(${points.join(', ')})` });
  easings.set(key, out);
  return out;
}

/**
 * A CSS transition over several properties, each with its spring and an
 * optional delay (ms): "transform 512ms linear(…) 0ms, opacity …".
 */
export function springTransition(items) {
  return items
    .map(({ property, spec, delay = 0 }) => {
      const e = springEasing(spec);
      return `${property} ${e.duration}ms ${e.curve} ${Math.round(delay)}ms`;
    })
    .join(', ');
}

const REST = 0.01;
const STEP = 0.002;
const MAX_FRAME = 0.064;

/**
 * A set of springs. `schedule(fn)` asks for the next frame (requestAnimationFrame
 * in a page, a test's own clock otherwise); `onFrame` runs after each frame.
 */
export class Springs {
  constructor({ schedule = (fn) => requestAnimationFrame(fn), cancel = (id) => cancelAnimationFrame(id), onFrame = () => {}, now = () => performance.now() } = {}) {
    this.schedule = schedule;
    this.cancel = cancel;
    this.onFrame = onFrame;
    this.now = now;
    /** @type {Map<string, {value: number, velocity: number, target: number, k: number, c: number}>} */
    this.ch = new Map();
    this.frame = null;
    this.last = null;
  }
  ensure(name, value = 0) {
    if (!this.ch.has(name)) this.ch.set(name, { value, velocity: 0, target: value, k: 0, c: 0 });
    return this.ch.get(name);
  }
  drop(name) {
    this.ch.delete(name);
  }
  value(name) {
    return this.ch.get(name)?.value ?? 0;
  }
  velocity(name) {
    return this.ch.get(name)?.velocity ?? 0;
  }
  target(name) {
    return this.ch.get(name)?.target ?? 0;
  }
  /** Springs a channel towards `target`. */
  animate(name, target, spec) {
    const s = this.ensure(name, target);
    const { k, c } = springConstants(spec);
    s.target = target;
    s.k = k;
    s.c = c;
    this.wake();
  }
  animateAll(targets, spec) {
    for (const [name, t] of Object.entries(targets)) this.animate(name, t, spec);
  }
  /** Sets a channel at once (keeping its speed when asked) and redraws. */
  jump(name, value, keepVelocity = false) {
    const s = this.ensure(name, value);
    s.value = value;
    s.target = value;
    if (!keepVelocity) s.velocity = 0;
    this.wake(true);
  }
  /** Moves a channel and its target together, keeping its speed. */
  shift(name, value) {
    this.jump(name, value, true);
  }
  /** Sets value and target and stops the channel. */
  place(name, value) {
    this.jump(name, value, false);
  }
  /** Adds speed to a channel; with a specification it springs back by that. */
  kick(name, dv, spec = null) {
    const s = this.ensure(name, 0);
    if (spec) Object.assign(s, springConstants(spec));
    s.velocity += dv;
    this.wake();
  }
  settled() {
    for (const s of this.ch.values()) if (Math.abs(s.value - s.target) > REST || Math.abs(s.velocity) > REST) return false;
    return true;
  }
  wake(redraw = false) {
    if (this.frame !== null) return;
    if (this.settled() && !redraw) return;
    this.last = null;
    this.frame = this.schedule(() => this.tick());
  }
  /** One frame: the time since the last, capped, in equal steps of at most 2 ms. */
  tick() {
    this.frame = null;
    const t = this.now();
    const dt = this.last === null ? 1 / 60 : Math.min(Math.max((t - this.last) / 1000, 0), MAX_FRAME);
    this.last = t;
    this.step(dt);
    this.onFrame();
    // A channel moved from the frame callback has already asked for the
    // next frame; asking again would run two ticks a frame from then on.
    if (!this.settled()) {
      if (this.frame === null) this.frame = this.schedule(() => this.tick());
    } else if (this.frame === null) {
      this.last = null;
    }
  }
  step(dt) {
    const n = Math.max(1, Math.ceil(dt / STEP - 1e-9));
    const h = dt / n;
    for (const s of this.ch.values()) {
      for (let i = 0; i < n; i++) {
        s.velocity += (-s.k * (s.value - s.target) - s.c * s.velocity) * h;
        s.value += s.velocity * h;
      }
      if (Math.abs(s.value - s.target) <= REST && Math.abs(s.velocity) <= REST) {
        s.value = s.target;
        s.velocity = 0;
      }
    }
  }
  stop() {
    if (this.frame !== null) this.cancel(this.frame);
    this.frame = null;
  }
}

// The drop's named springs.
export const SPRING = Object.freeze({
  move: { duration: 0.5, bounce: 0.15 },
  open: { duration: 0.5, bounce: 0.18 },
  rest: { duration: 0.42, bounce: 0 },
  kind: { duration: 0.42, bounce: 0.32 },
  toFree: { duration: 0.5, bounce: 0.3 },
  dragFree: { duration: 0.15, bounce: 0.14 },
  dragSame: { duration: 0.24, bounce: 0.08 },
  releaseFree: { duration: 0.5, bounce: 0.22 },
  slide: { duration: 0.26, bounce: 0.18 },
  arrive: { duration: 0.46, bounce: 0.26 },
  arriveNotch: { duration: 0.62, bounce: 0.16 },
  earsGrow: { duration: 0.46, bounce: 0.42 },
  earsShrink: { duration: 0.16, bounce: 0 },
  hide: { duration: 0.6, bounce: 0 },
  show: { duration: 0.52, bounce: 0.24 },
  peekAppear: { duration: 0.44, bounce: 0.32 },
  peekFollow: { duration: 0.3, bounce: 0.18 },
  peekRetract: { duration: 0.36, bounce: 0 },
  push: { duration: 0.24, bounce: 0 },
  settle: { duration: 0.3, bounce: 0.1 },
  cornerWalls: { duration: 0.16, bounce: 0 },
  cornerFree: { duration: 0.09, bounce: 0 },
  jiggle: { duration: 0.32, bounce: 0.66 },
  floatAppear: { duration: 0.42, bounce: 0.34 },
  floatGone: { duration: 0.22, bounce: 0 },
  stackEdge: { duration: 0.08, bounce: 0 },
  fadeIn: { duration: 0.2, bounce: 0 },
  fadeOut: { duration: 0.24, bounce: 0 }
});
export const REDUCED = Object.freeze({ duration: 0.22, bounce: 0 });
