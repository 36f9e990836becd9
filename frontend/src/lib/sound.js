// The pages' sound player: one audio context per window, each file fetched
// and decoded once, and the audio device released 5 s after the last sound
// ended, or after the context started with nothing to play (a running
// context renders silence on a thread of its own until it is suspended, for
// as long as the window stays open). A webview keeps a new context suspended until the user clicks or
// types in the window; a sound asked for before that is dropped, the first
// press or key resumes the context for the next one.
import { createRefresh } from './dashboard/refresh.js';

const IDLE_MS = 5000;
const MIN_GAIN = 0.0001;

/**
 * `makeContext` makes the window's audio context, `fetchBytes` reads a file
 * into an ArrayBuffer, `target` is where the unlocking press or key is heard.
 */
export function createSoundPlayer({
  makeContext = () => new AudioContext(),
  fetchBytes = async (path) => {
    const r = await fetch(path);
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    return r.arrayBuffer();
  },
  target = globalThis.window,
  idleMs = IDLE_MS,
  log = console
} = {}) {
  let ctx = null;
  let selfSuspended = false;
  let unlockArmed = false;
  let playing = 0;
  let idleTimer = null;
  const cache = new Map();

  const early = { capture: true }; // heard before the page's own handlers
  function armUnlock() {
    if (unlockArmed || !target) return;
    unlockArmed = true;
    const unlock = () => {
      target.removeEventListener('pointerdown', unlock, early);
      target.removeEventListener('keydown', unlock, early);
      unlockArmed = false;
      ctx.resume().then(releaseLater, () => {});
    };
    target.addEventListener('pointerdown', unlock, early);
    target.addEventListener('keydown', unlock, early);
  }

  function context() {
    if (!ctx) ctx = makeContext();
    if (ctx.state === 'suspended' && !selfSuspended) {
      ctx.resume().catch(() => {});
      armUnlock();
    }
    return ctx;
  }

  function cancelIdle() {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
  }

  function ended() {
    playing -= 1;
    releaseLater();
  }

  // Suspends the context once it has played nothing for idleMs.
  function releaseLater() {
    if (playing > 0) return;
    cancelIdle();
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (playing > 0 || !ctx || ctx.state !== 'running') return;
      selfSuspended = true;
      ctx.suspend().catch(() => {
        selfSuspended = false;
      });
    }, idleMs);
  }

  // A context the player put to sleep itself wakes without a gesture.
  async function wake(c) {
    if (!selfSuspended) return;
    selfSuspended = false;
    await c.resume().catch(() => {});
  }

  function start(c, buffer, volume, loop) {
    const source = c.createBufferSource();
    source.buffer = buffer;
    source.loop = loop;
    const gain = c.createGain();
    gain.gain.value = volume;
    source.connect(gain);
    gain.connect(c.destination);
    playing += 1;
    cancelIdle();
    source.onended = ended;
    source.start();
    return { source, gain };
  }

  function preloadSound(path) {
    if (!cache.has(path)) {
      cache.set(
        path,
        (async () => {
          try {
            const bytes = await fetchBytes(path);
            const buffer = await context().decodeAudioData(bytes);
            releaseLater();
            return buffer;
          } catch (e) {
            log.warn(`Sound ${path} could not be loaded`, e);
            return null;
          }
        })()
      );
    }
    return cache.get(path);
  }

  async function playSound(path, volume = 1) {
    const buffer = await preloadSound(path);
    if (!buffer) return;
    const c = context();
    if (c.state !== 'running') {
      if (!selfSuspended) return; // no gesture yet: the webview would not play it
      await wake(c);
    }
    start(c, buffer, volume, false);
  }

  function loopSound(path, volume) {
    let voice = null;
    let wanted = null;
    let stopping = null;
    const ramp = (target, ms) => {
      const g = voice.gain.gain;
      const now = ctx.currentTime;
      g.cancelScheduledValues(now);
      g.setValueAtTime(g.value, now);
      g.linearRampToValueAtTime(Math.max(target, MIN_GAIN), now + ms / 1000);
    };
    (async () => {
      const buffer = await preloadSound(path);
      if (!buffer || stopping) return;
      const c = context();
      await wake(c);
      if (stopping) return;
      voice = start(c, buffer, volume, true);
      if (wanted) ramp(wanted.volume, wanted.ms);
    })();
    return {
      fadeTo(target, ms) {
        if (stopping) return;
        if (voice) ramp(target, ms);
        else wanted = { volume: target, ms };
      },
      stop(ms = 0) {
        if (stopping) return stopping;
        stopping = new Promise((resolve) => {
          if (!voice) {
            resolve();
            return;
          }
          ramp(0, ms);
          setTimeout(() => {
            try {
              voice.source.stop();
            } catch {
              // already stopped
            }
            voice.source.disconnect();
            voice.gain.disconnect();
            voice = null;
            resolve();
          }, ms + 60);
        });
        return stopping;
      }
    };
  }

  return { preloadSound, playSound, loopSound };
}

let shared = null;
const player = () => (shared ??= createSoundPlayer());

export const preloadSound = (path) => player().preloadSound(path);
export const playSound = (path, volume = 1) => player().playSound(path, volume);
export const loopSound = (path, volume) => player().loopSound(path, volume);

/** Runs `task` every `interval` ms, timed from the end of the last run; returns the stop function. */
export function backgroundRefresh(task, interval) {
  const r = createRefresh({ task, active: () => true, interval });
  r.kick();
  return r.stop;
}

/** The onboarding's music, requested with its space percent-encoded. */
export const MUSIC_TRACK = '/Quiet%20Morning.mp3';
