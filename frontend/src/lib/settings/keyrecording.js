// The recording and status state the key pages share: one status line with
// its clear timer, and the one recording that may run at a time.
import { invoke } from '$lib/host.js';
import { windowAnalytics } from '$lib/analytics.js';
import { TARGETS, applyKey, keyFailureText, chordFailureText, validChord, storeChord, keyLabel, chordLabel } from './keysettings.js';

/**
 * `get()` reads the page's state {recording, status, statusError}; `set(patch)`
 * changes it. `call` is the host bridge.
 */
export function createRecorder({ get, set, call = invoke, capture = (n, p) => windowAnalytics().captureEvent(n, p) }) {
  let timer = 0;

  function status(text, error = false, ms = 0) {
    clearTimeout(timer);
    set({ status: text, statusError: error });
    if (ms > 0) timer = setTimeout(() => set({ status: '', statusError: false }), ms);
  }

  /** Records a modifier key for `target`; `current` is the key in use, `done(key)` takes the new one. */
  async function recordKey(target, current, done) {
    if (get().recording) return;
    set({ recording: target });
    status('Press a modifier key.');
    try {
      const key = await call('record_modifier_key');
      await applyKey(call, target, String(key), current);
      done(String(key));
      capture('shortcut_changed', { target, key: String(key), binding_verified: true });
      status(`Saved ${keyLabel(String(key))}.`, false, 1800);
    } catch (e) {
      status(keyFailureText(e), true, 3600);
    } finally {
      set({ recording: null });
    }
  }

  async function recordChord(done) {
    if (get().recording) return;
    set({ recording: 'chord' });
    status('Press a shortcut chord.');
    try {
      const chord = validChord(await call('record_shortcut_chord'));
      await call('set_fallback_chord', { chord });
      storeChord(chord);
      done(chord);
      status(`Saved ${chordLabel(chord)}.`, false, 1800);
    } catch (e) {
      status(chordFailureText(e), true, 3600);
    } finally {
      set({ recording: null });
    }
  }

  return { recordKey, recordChord, status, stop: () => clearTimeout(timer), targets: TARGETS };
}
