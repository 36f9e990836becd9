// The key, edit-mode and dictation pages: which keys are allowed here, what
// is stored, the chord, and the texts shown for recording failures.
import { readText, writeText, readJSON, writeJSON } from '$lib/storage.js';
import { keyLabel, chordLabel } from '$lib/keys.js';

export const STORE = Object.freeze({
  rewriteKey: 'tarnwick.shortcut.tarnwickKey',
  rewriteEnabled: 'tarnwick.shortcut.tarnwickEnabled',
  chord: 'tarnwick.chord.fallbackShortcut',
  chordEnabled: 'tarnwick.chord.cmdShiftG',
  dictationKey: 'tarnwick.transcription.key',
  experimentKey: 'tarnwick.shortcut.tarnwickKeyV2',
  experimentEnabled: 'tarnwick.shortcut.tarnwickKeyV2Enabled',
  voiceDictation: 'tarnwick.voiceDictation',
  fieldQuib: 'tarnwick.fieldQuib'
});

// Older installations kept the rewrite key's state under these, read in order.
const LEGACY_ENABLED = ['tarnwick.chord.rightOption', 'tarnwick.chord.leftOption'];
const LEGACY_KEY = ['tarnwick.chord.rightOptionKey', 'tarnwick.chord.leftOptionKey'];

/** The modifier keys this desktop can watch; Fn has no key state here. */
export const ALLOWED_KEYS = Object.freeze([
  'left_option', 'right_option', 'left_command', 'right_command',
  'left_shift', 'right_shift', 'left_control', 'right_control'
]);

export const DEFAULT_CHORD = Object.freeze({ meta: true, shift: true, alt: false, control: false, key: 'g' });

export const isAllowed = (key) => ALLOWED_KEYS.includes(key);

/** The chord itself when valid (key trimmed and lower-cased), else the default. */
export function validChord(c) {
  if (!c || typeof c !== 'object') return { ...DEFAULT_CHORD };
  const key = String(c.key ?? '').trim().toLowerCase();
  const mods = { meta: c.meta === true, shift: c.shift === true, alt: c.alt === true, control: c.control === true };
  if (!/^[a-z0-9]$/.test(key) || !(mods.meta || mods.shift || mods.alt || mods.control)) return { ...DEFAULT_CHORD };
  return { ...mods, key };
}

export { keyLabel, chordLabel };

function firstText(keys) {
  for (const k of keys) {
    const v = readText(k);
    if (v !== null) return v;
  }
  return null;
}

/** The stored rewrite key when allowed, else null (the desktop default is asked). */
export function storedRewriteKey() {
  const k = firstText([STORE.rewriteKey, ...LEGACY_KEY]);
  return k !== null && isAllowed(k) ? k : null;
}

/** True unless a stored text says otherwise. */
export function storedRewriteEnabled() {
  const t = firstText([STORE.rewriteEnabled, ...LEGACY_ENABLED]);
  return t === null || t === 'true';
}

export function storedChord() {
  return validChord(readJSON(STORE.chord, null));
}

export function storedChordEnabled() {
  const t = readText(STORE.chordEnabled);
  return t === null || t === 'true';
}

export function storedDictationKey() {
  const k = readText(STORE.dictationKey);
  return k !== null && isAllowed(k) ? k : 'left_option';
}

export function storedExperimentKey() {
  const k = readText(STORE.experimentKey);
  return k !== null && isAllowed(k) ? k : 'left_control';
}

export const storedExperimentEnabled = () => readText(STORE.experimentEnabled) === 'true';
export const storedFieldQuib = () => readText(STORE.fieldQuib) !== 'false';
export const storedVoice = () => readText(STORE.voiceDictation) === 'true';

export function storeFlag(key, on) {
  writeText(key, on ? 'true' : 'false');
}

export function storeChord(chord) {
  writeJSON(STORE.chord, chord);
}

/** The set and get commands and the storage key of each recording target. */
export const TARGETS = Object.freeze({
  tarnwick: { set: 'set_tarnwick_modifier_key', get: 'get_tarnwick_modifier_key', store: STORE.rewriteKey },
  tarnwickv2: { set: 'set_tarnwick_key_v2_key', get: 'get_tarnwick_key_v2_key', store: STORE.experimentKey },
  transcription: { set: 'set_transcription_modifier_key', get: 'get_transcription_modifier_key', store: STORE.dictationKey }
});

const text = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e ?? ''));

/** The status shown when recording a modifier key failed. */
export function keyFailureText(e) {
  const t = text(e);
  if (t.includes('unsupported modifier recording key')) return 'Only modifier keys can be recorded.';
  if (t.includes('timed out')) return 'No key recorded. Press a modifier key.';
  return 'Could not record that shortcut.';
}

/** The status shown when recording the chord failed. */
export function chordFailureText(e) {
  const t = text(e);
  if (t.includes('needs at least one modifier')) return 'Press a modifier plus a letter or number.';
  if (t.includes('unsupported shortcut chord key')) return 'Use a letter or number with at least one modifier.';
  if (t.includes('timed out')) return `No chord recorded. Press a shortcut like ${chordLabel(DEFAULT_CHORD)}.`;
  return 'Could not record that chord.';
}

/**
 * Applies a recorded key: set, read back, and store; on any failure the
 * previous key is set again and the error passed on.
 */
export async function applyKey(call, target, key, previous) {
  const t = TARGETS[target];
  try {
    await call(t.set, { key });
    const back = await call(t.get);
    if (back !== key) throw new Error('The shortcut was not applied');
    writeText(t.store, key);
  } catch (e) {
    try {
      await call(t.set, { key: previous });
    } catch {
      /* the error below is the one that matters */
    }
    throw e;
  }
}

/** The hint under the voice dictation row. */
export function dictationHint({ message, rewriteEnabled, rewriteKey, dictationKey }) {
  if (message) return message;
  if (rewriteEnabled && rewriteKey === dictationKey) {
    return `Short press opens tarnwick, long press dictates. Hands-free latching needs the ${keyLabel('left_control')} chord here; repeat it to send.`;
  }
  return `Hold ${keyLabel(dictationKey)} to dictate.`;
}

/**
 * Switches dictation: enabling first looks at the microphone permission.
 * Answers {enabled, message}.
 */
export async function setDictationEnabled(call, enabled) {
  if (enabled) await call('microphone_status');
  const answer = (await call('set_voice_dictation_enabled', { enabled })) === true;
  return {
    enabled: answer,
    blocked: false,
    message: enabled && !answer ? 'Microphone access was not allowed. Try again to open the microphone settings.' : ''
  };
}
