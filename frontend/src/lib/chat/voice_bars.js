// The composer's four voice bars: while dictation listens, each follows the
// microphone level on its own wobble and smoothing, so the row looks alive
// rather than one block going up and down.

export const TAIL_MS = 700;

/** The level as the bars take it: quiet noise cut off, soft voices lifted. */
export function barLevel(level) {
  return Math.min(1, Math.pow(Math.max(0, level - 0.015) / 0.985, 0.45) * 2.6);
}

/** One frame: the next `{bars, phase}` from the last at microphone level `level`. */
export function barStep({ bars, phase }, level) {
  const p = phase + 1 / 60;
  const wobble = (i) => 0.85 + 0.3 * Math.sin(p * (1.7 + 0.6 * i) + i);
  const r = barLevel(level);
  return {
    phase: p,
    bars: [
      0.3 * bars[0] + 0.7 * Math.min(1, r * wobble(0) * 1.15),
      0.5 * bars[1] + 0.5 * Math.min(1, r * wobble(1)),
      0.62 * bars[2] + 0.38 * Math.min(1, r * wobble(2) * 0.9),
      0.75 * bars[3] + 0.25 * Math.min(1, r * wobble(3) * 0.75)
    ]
  };
}

/** A bar's height in percent of the row. */
export const barHeight = (v) => `${Math.max(8, v * 100)}%`;

/** Whether the bars show: while listening, or while the level is still above 0.01. */
export const barsShown = (listening, level) => listening || level > 0.01;

/**
 * Runs the bars once per animation frame from the moment listening starts
 * or the level rises above 0 until 700 ms after listening ended.
 * `changed(bars)` hears each frame.
 */
export function createVoiceBars({
  changed,
  frame = (fn) => requestAnimationFrame(fn),
  cancel = (id) => cancelAnimationFrame(id),
  now = () => performance.now()
}) {
  let state = { bars: [0, 0, 0, 0], phase: 0 };
  let listening = false;
  let level = 0;
  let endedAt = null;
  let id = null;

  const running = () => listening || (endedAt !== null && now() - endedAt < TAIL_MS);
  function tick() {
    id = null;
    state = barStep(state, level);
    changed(state.bars);
    if (running()) id = frame(tick);
  }
  function start() {
    if (id === null) id = frame(tick);
  }

  return {
    /** The dictation state changed: listening and the current level. */
    update(nextListening, nextLevel) {
      level = Number.isFinite(nextLevel) ? nextLevel : 0;
      if (listening && !nextListening) endedAt = now();
      if (nextListening) endedAt = null;
      else if (!listening && level > 0 && endedAt === null) endedAt = now();
      listening = nextListening;
      if (listening || level > 0) start();
    },
    stop() {
      if (id !== null) cancel(id);
      id = null;
    },
    get bars() {
      return state.bars;
    }
  };
}

/** The panel's glow while dictation listens, from the microphone level. */
export function glowIntensity(level) {
  return Math.min(1, Math.pow(Math.max(0, level - 0.015) / 0.985, 0.45) * 1.7);
}
