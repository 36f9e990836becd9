// How long a note at the drop claims the user's attention: its tier (from
// where it came), the chime it may ring when it first shows, and the hold
// that counts only the seconds the user was at the keyboard, so a note that
// arrives while they are away waits for them instead of folding unseen.

const URGENT = ['health', 'meeting_prep', 'commitment_followup', 'promise_followup', 'inline_recovery', 'dictation', 'scheduled_rule'];
const DAILY = [
  'inline',
  'morning_brief',
  'evening_wrap',
  'update',
  'feature_release',
  'work_checkin',
  'work_patterns_analysis',
  'team',
  'imessage',
  'agent'
];

/** The note tier of a source: `urgent`, `daily` or `tip`. */
export function tierOf(source) {
  if (URGENT.includes(source)) return 'urgent';
  if (DAILY.includes(source)) return 'daily';
  return 'tip';
}

export const CHIME_VOLUME = Object.freeze({ urgent: 1, daily: 0.75, tip: 0.5 });

// The user counts as there for the chime within two minutes of their last
// input, and as looking at the screen within thirty seconds.
export const CHIME_IDLE_S = 120;
export const PRESENT_IDLE_S = 30;
export const HOLD_TICK_MS = 1000;

/** Attended milliseconds a note stays: 14 s urgent, 9 s otherwise, plus 45 ms a character (20 s at most). */
export function holdMs(note) {
  const base = (note?.tier ?? tierOf(note?.source)) === 'urgent' ? 14000 : 9000;
  return base + Math.min(20000, 45 * String(note?.text ?? '').length);
}

/** A number of idle seconds, or Infinity for an answer that is not one. */
export function idleOf(answer) {
  return typeof answer === 'number' && Number.isFinite(answer) && answer >= 0 ? answer : Infinity;
}

/**
 * Rings the cue for a tier when the user was active within the last two
 * minutes; `play(volume)` sends it (a failure is ignored). Whether it rang.
 */
export function chime(tier, idleSeconds, play) {
  if (!(idleSeconds < CHIME_IDLE_S)) return false;
  const volume = CHIME_VOLUME[tier] ?? CHIME_VOLUME.tip;
  try {
    Promise.resolve(play(volume)).catch(() => {});
  } catch {
    /* no sound is no reason to lose the note */
  }
  return true;
}

const realClock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (t) => clearTimeout(t)
};

/**
 * The hold of one shown note. Every second it asks `idle()` (seconds since
 * the last input; a failure counts as just active) and counts the second as
 * attended or away, so a user who comes back is seen within the second. It
 * skips the seconds `paused()` says the user is handling the note (pointer
 * over it, a drag, the stack sinking) and ends when `ended()` says the note
 * is no longer the one at rest. When the attended time reaches the hold,
 * `expire(stats)` is called once. The timer lives only as long as the hold:
 * with no note held nothing ticks, and the ask is the only work a tick does.
 */
export function createHold({ hold, idle, paused = () => false, ended = () => false, expire, clock = realClock }) {
  const started = clock.now();
  let attended = 0;
  let away = 0;
  let timer = null;
  let stopped = false;

  const stop = () => {
    stopped = true;
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  const next = () => {
    if (!stopped) timer = clock.setTimeout(tick, HOLD_TICK_MS);
  };

  // The next tick is set once this one's answer is in, so a slow answer
  // never has a second ask waiting behind it.
  async function tick() {
    timer = null;
    if (stopped) return;
    if (ended()) return stop();
    if (paused()) return next();
    let s;
    try {
      s = await idle();
    } catch {
      s = 0;
    }
    if (stopped || ended()) return stop();
    if (typeof s === 'number' && Number.isFinite(s) && s >= PRESENT_IDLE_S) away += HOLD_TICK_MS;
    else attended += HOLD_TICK_MS;
    if (attended >= hold) {
      const wall = clock.now() - started;
      stop();
      expire({ attended_ms: attended, away_ms: away, wall_ms: wall });
      return;
    }
    next();
  }

  next();
  return {
    stop,
    get attended() {
      return attended;
    },
    get away() {
      return away;
    }
  };
}
