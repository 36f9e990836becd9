// The user's stored shortcut settings handed to the desktop program each time
// the companion starts, so that the keys it watches are the ones the user
// chose (the program keeps nothing of them across its own restarts).
import {
  STORE,
  storedRewriteKey,
  storedRewriteEnabled,
  storedChord,
  storedChordEnabled,
  storedDictationKey,
  storedExperimentKey,
  storedExperimentEnabled
} from '$lib/settings/keysettings.js';
import { readText } from '$lib/storage.js';
import { followVoiceChoice } from '$lib/dictation.js';

const DEFAULT_REWRITE_KEY = 'right_shift';

/**
 * Sends every stored shortcut setting in a fixed order; a failed step is
 * logged and recorded and the others still run. `call(name, args)` invokes a
 * host command; `record(name, props)` records an analytics event; `dictation`
 * is the window's dictation state. Resolves to the function that stops the
 * dictation listeners.
 */
export async function shortcutBootSync({ call, dictation, record = () => {}, log = (m) => console.warn(m) }) {
  let rewriteKey = storedRewriteKey();
  if (!rewriteKey) {
    const named = await call('get_default_tarnwick_modifier_key', {}).catch(() => null);
    rewriteKey = typeof named === 'string' && named ? named : DEFAULT_REWRITE_KEY;
  }
  const steps = [
    ['tarnwick_key', 'set_tarnwick_modifier_key', { key: rewriteKey }],
    ['tarnwick_enabled', 'set_tarnwick_modifier_enabled', { enabled: storedRewriteEnabled() }],
    ['transcription_key', 'set_transcription_modifier_key', { key: storedDictationKey() }],
    ['fallback_toggle', 'set_chord_cmd_shift_g', { enabled: storedChordEnabled() }],
    ['fallback_chord', 'set_fallback_chord', { chord: storedChord() }]
  ];
  for (const [step, name, args] of steps) {
    try {
      await call(name, args);
    } catch (e) {
      log(`shortcut boot sync: ${step} failed`);
      record('shortcut_boot_sync_failed', { step, error: String(e?.message ?? e) });
    }
  }
  const fieldQuib = readText(STORE.fieldQuib);
  if (fieldQuib !== null) {
    await call('set_field_quib_enabled', { enabled: fieldQuib !== 'false' }).catch(() =>
      log('shortcut boot sync: field_quib failed')
    );
  }
  if ((await call('is_debug_build', {}).catch(() => false)) === true) {
    await call('set_tarnwick_key_v2_key', { key: storedExperimentKey() }).catch(() => {});
    await call('set_tarnwick_key_v2_enabled', { enabled: storedExperimentEnabled() }).catch(() => {});
  }
  // Voice dictation last, the stored choice or the default (off): the
  // window's dictation listeners follow the answer.
  return followVoiceChoice(dictation, { call, log });
}
