// What the drop's glyph says the program is doing: listening to dictation
// (with the microphone level), transcribing, a dictation that failed, or the
// memory capture paused. The glyph follows the dictation state of this
// window and the capture's paused flag; the bars of the dictation glyph move
// towards the level a little each frame, so they breathe with the voice.
import { EV, on as onEvent } from '../events.js';
import { invoke } from '../host.js';
import { storedVoice } from '../settings/keysettings.js';

/** The indicator for the current state, in priority order; null for none. */
export function indicatorOf({ listening, level, transcribing, error, paused }) {
  if (listening) return { kind: 'dictation', level: Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0 };
  if (transcribing) return { kind: 'transcribing', level: 0 };
  if (error) return { kind: 'error', level: 0 };
  if (paused) return { kind: 'paused', level: 0 };
  return null;
}

/** Whether two indicators draw the same. */
export function sameIndicator(a, b) {
  if (!a || !b) return a === b;
  return a.kind === b.kind && a.level === b.level;
}

/**
 * Follows the indicator: `set(indicator)` is called with every change (a
 * level change only while listening). `dictation` is this window's
 * dictation state (lib/dictation.js). Returns the function that stops it.
 */
export function followActivity({ dictation, set, on = onEvent, call = invoke, voiceStored = storedVoice }) {
  const state = { listening: false, level: 0, transcribing: false, error: false, paused: false };
  let last = null;
  let live = true;
  const update = () => {
    if (!live) return;
    const next = indicatorOf(state);
    if (sameIndicator(next, last)) return;
    last = next;
    set(next);
  };
  if (voiceStored()) Promise.resolve(call('set_voice_dictation_enabled', { enabled: true })).catch(() => {});
  const stopTranscription = dictation.installTranscription();
  const subs = [
    dictation.isListening.subscribe((v) => {
      state.listening = v === true;
      update();
    }),
    dictation.audioLevel.subscribe((v) => {
      state.level = Number(v) || 0;
      if (state.listening) update();
    }),
    dictation.isTranscribing.subscribe((v) => {
      state.transcribing = v === true;
      update();
    }),
    dictation.transcriptionError.subscribe((v) => {
      state.error = v === true;
      update();
    })
  ];
  let heard = false;
  const stopPaused = on(EV.capturePaused, (m) => {
    heard = true;
    state.paused = m?.payload === true;
    update();
  });
  Promise.resolve(call('capture_is_paused', {}))
    .then((v) => {
      // An event that came first is newer than this answer.
      if (!heard && live) {
        state.paused = v === true;
        update();
      }
    })
    .catch(() => {});
  return () => {
    live = false;
    for (const s of subs) s();
    stopPaused();
    stopTranscription();
  };
}

// The dictation bars: each moves towards its share of the level by its own
// factor each frame, with a slow wobble so a steady voice still looks alive.
const BAR_FACTORS = [0.32, 0.5, 0.64, 0.78];

/** The bars' common target for a microphone level. */
export function barTarget(level) {
  return Math.min(1, Math.pow(Math.max(0, level - 0.015), 0.45) * 2.4);
}

/** The four bars one frame later, at `ms` (a clock in milliseconds). */
export function stepBars(bars, level, ms) {
  const t = barTarget(level);
  return BAR_FACTORS.map((f, i) => {
    const wobble = 0.14 * Math.sin(ms / (190 + 37 * i) + 1.7 * i);
    const want = t * (1 - 0.12 * i) + wobble * t;
    const cur = bars[i] ?? 0;
    return cur + (want - cur) * f;
  });
}

/** A bar's drawn height factor. */
export const barHeight = (v) => Math.min(1, Math.max(0.18, v));
