// The dictation state a window shows: whether a press is being prepared,
// recording or transcribed, where its text goes, the microphone level and
// the seconds recorded, all turned from the desktop program's transcription
// events into small stores the pages subscribe to. Only one press is
// followed at a time; a newer one replaces it.
import { writable } from 'svelte/store';
import { invoke } from './host.js';
import { EV, on as onEvent, createSessionGate } from './events.js';
import { setDictationEnabled as switchDictation } from './settings/keysettings.js';
import { readText, writeText } from './storage.js';

const PROCESSING_DEFAULT_MS = 14000;
const PROCESSING_SLACK_MS = 2000;
const ERROR_FLASH_MS = 1200;
const DECAY_TAU_S = 0.1025;
const LEVEL_FLOOR = 0.005;

const INITIAL = Object.freeze({
  isListening: false,
  isPreparing: false,
  audioLevel: 0,
  isTranscribing: false,
  handsFree: false,
  transcriptionError: false,
  recordingSeconds: 0
});

/** The caption shown while recording for a destination and application. */
export function captionFor(destination, focusedApp) {
  switch (destination) {
    case 'chat':
      return 'Talking to Tarnwick';
    case 'edit':
      return 'Editing this draft';
    case 'instruction':
      return 'Telling Tarnwick what to write';
    case 'recovery':
      return 'Recording a draft to save';
    default:
      return typeof focusedApp === 'string' && focusedApp !== '' ? `Dictating into ${focusedApp}` : 'Dictating';
  }
}

/** The label of the button that finishes a hands-free recording for its destination. */
export function finishLabel(destination) {
  switch (destination) {
    case 'chat':
      return 'Send to Tarnwick';
    case 'edit':
    case 'instruction':
      return 'Apply spoken edit';
    case 'field':
      return 'Stop and insert';
    default:
      return 'Stop and save';
  }
}

/** The level after `frameMs` of decay (the frame clamped to 1..50 ms); 0 below the floor. */
export function decayLevel(level, frameMs) {
  const dt = Math.min(50, Math.max(1, frameMs)) / 1000;
  const next = level * Math.exp(-dt / DECAY_TAU_S);
  return next < LEVEL_FLOOR ? 0 : next;
}

/**
 * One window's dictation state. `on` listens to an event of the table,
 * `call` invokes a command, `clock` gives timers and frames (tests pass
 * their own).
 */
export function createDictationState({
  on = onEvent,
  call = invoke,
  clock = {
    now: () => Date.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t),
    frame: (f) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(f) : setTimeout(() => f(Date.now()), 16)),
    cancelFrame: (t) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(t) : clearTimeout(t))
  }
} = {}) {
  const stores = {
    isListening: writable(false),
    isPreparing: writable(false),
    dictationDestination: writable('field'),
    dictationTargetLabel: writable('Dictating'),
    audioLevel: writable(0),
    isTranscribing: writable(false),
    handsFree: writable(false),
    transcriptionError: writable(false),
    recordingSeconds: writable(0)
  };
  let gate = createSessionGate('session_id');
  let level = 0;
  let secondsTimer = null;
  let processingTimer = null;
  let flashTimer = null;
  let decayFrame = null;
  let lastFrame = 0;
  let stops = null;

  function stopSeconds() {
    if (secondsTimer !== null) clock.clearInterval(secondsTimer);
    secondsTimer = null;
  }
  function startSeconds() {
    stopSeconds();
    const started = clock.now();
    stores.recordingSeconds.set(0);
    secondsTimer = clock.setInterval(() => stores.recordingSeconds.set(Math.floor((clock.now() - started) / 1000)), 1000);
  }
  function clearProcessing() {
    if (processingTimer !== null) clock.clearTimeout(processingTimer);
    processingTimer = null;
    stores.isTranscribing.set(false);
  }
  function clearFlash() {
    if (flashTimer !== null) clock.clearTimeout(flashTimer);
    flashTimer = null;
    stores.transcriptionError.set(false);
  }
  function flash() {
    if (flashTimer !== null) clock.clearTimeout(flashTimer);
    stores.transcriptionError.set(true);
    flashTimer = clock.setTimeout(() => {
      flashTimer = null;
      stores.transcriptionError.set(false);
    }, ERROR_FLASH_MS);
  }
  function stopDecay() {
    if (decayFrame !== null) clock.cancelFrame(decayFrame);
    decayFrame = null;
  }
  function startDecay() {
    stopDecay();
    lastFrame = clock.now();
    const step = (t) => {
      const now = typeof t === 'number' ? t : clock.now();
      level = decayLevel(level, now - lastFrame);
      lastFrame = now;
      stores.audioLevel.set(level);
      decayFrame = level > 0 ? clock.frame(step) : null;
    };
    if (level > 0) decayFrame = clock.frame(step);
  }

  const handlers = {
    [EV.transcriptionPreparing]: () => {
      clearProcessing();
      clearFlash();
      stores.isPreparing.set(true);
    },
    [EV.transcriptionPrepared]: (p) => {
      stores.isPreparing.set(false);
      if (p.failed === true) flash();
    },
    [EV.transcriptionStart]: (p) => {
      const destination = typeof p.destination === 'string' && p.destination ? p.destination : 'field';
      stores.dictationDestination.set(destination);
      stores.dictationTargetLabel.set(captionFor(destination, p.focused_app));
      stores.isPreparing.set(false);
      stopDecay();
      clearProcessing();
      clearFlash();
      stores.isListening.set(true);
      startSeconds();
      stores.handsFree.set(p.hands_free === true);
    },
    [EV.transcriptionHandsFree]: () => {
      stores.handsFree.set(true);
      stores.isListening.set(true);
    },
    [EV.transcriptionLevel]: (p) => {
      const v = Number(p.level);
      level = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
      stores.audioLevel.set(level);
    },
    [EV.transcriptionStop]: () => {
      stopSeconds();
      startDecay();
      stores.isListening.set(false);
      stores.handsFree.set(false);
    },
    [EV.transcriptionProcessing]: (p) => {
      clearFlash();
      if (processingTimer !== null) clock.clearTimeout(processingTimer);
      stores.isTranscribing.set(true);
      stores.handsFree.set(false);
      const wait = Number.isFinite(p.timeout_ms) ? p.timeout_ms + PROCESSING_SLACK_MS : PROCESSING_DEFAULT_MS;
      processingTimer = clock.setTimeout(() => {
        processingTimer = null;
        stores.isTranscribing.set(false);
      }, wait);
    },
    [EV.transcriptionDone]: (p) => {
      clearProcessing();
      stopSeconds();
      stores.isListening.set(false);
      stores.handsFree.set(false);
      startDecay();
      gate = createSessionGate('session_id');
      if (typeof p.status === 'string' && p.status !== 'ok' && p.status !== 'cancelled') flash();
    }
  };

  function install() {
    if (stops) return uninstall;
    stops = [];
    for (const [name, handle] of Object.entries(handlers)) {
      stops.push(
        on(name, (m) => {
          const payload = m && m.payload && typeof m.payload === 'object' ? m.payload : {};
          if (gate.accept(name, payload)) handle(payload);
        })
      );
    }
    return uninstall;
  }

  function uninstall() {
    if (stops) for (const stop of stops.splice(0)) stop();
    stops = null;
    gate = createSessionGate('session_id');
    stopSeconds();
    stopDecay();
    if (processingTimer !== null) clock.clearTimeout(processingTimer);
    processingTimer = null;
    if (flashTimer !== null) clock.clearTimeout(flashTimer);
    flashTimer = null;
    level = 0;
    for (const [k, v] of Object.entries(INITIAL)) stores[k].set(v);
  }

  return {
    ...stores,
    installTranscription: install,
    uninstallTranscription: uninstall,
    /** Finishes the press being recorded, as if the key were let go. */
    async finishDictation() {
      const id = gate.current();
      if (id) await call('transcription_stop', { sessionId: id });
    },
    /** Throws the press being recorded away. */
    async discardDictation() {
      const id = gate.current();
      if (id) await call('transcription_cancel', { sessionId: id, reason: 'discard_button' });
    },
    setDictationEnabled: (enabled) => switchDictation(call, enabled)
  };
}

export const VOICE_CHOICE_KEY = 'tarnwick.voiceDictation';

/**
 * A window's dictation listeners as the user's voice-dictation choice says.
 * The choice, "off" when none is stored, is handed to the program, whose
 * answer is what holds (and is stored back when it differs from what was
 * asked). The listeners are installed while the answer is on, and follow a
 * choice changed later in another window (the storage event). Returns the
 * function that stops following and uninstalls.
 */
export function followVoiceChoice(
  state,
  { call = invoke, read = readText, write = writeText, target = globalThis, log = (m) => console.warn(m) } = {}
) {
  let alive = true;
  const apply = (on) => {
    if (!alive) return;
    if (on) state.installTranscription();
    else state.uninstallTranscription();
  };
  const asked = read(VOICE_CHOICE_KEY) === 'true';
  Promise.resolve(call('set_voice_dictation_enabled', { enabled: asked }))
    .then((got) => {
      const on = got === true;
      // What was asked is what is compared: a default "off" handed over
      // and answered "on" is stored too, so every window agrees.
      if (on !== asked) write(VOICE_CHOICE_KEY, on ? 'true' : 'false');
      apply(on);
    })
    .catch(() => log('voice dictation init failed'));
  const onStorage = (e) => {
    if (e.key === VOICE_CHOICE_KEY || e.key === null) apply(read(VOICE_CHOICE_KEY) === 'true');
  };
  target.addEventListener?.('storage', onStorage);
  return () => {
    target.removeEventListener?.('storage', onStorage);
    state.uninstallTranscription();
    alive = false;
  };
}
