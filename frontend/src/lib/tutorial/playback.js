// The companion's player of the tutorial clips: it loads a clip, counts
// down before the first, plays it with its captions, notices its end (or a
// stall), tells the onboarding page, and after the last clip hands over to
// the glow that invites the user to ask what Tarnwick knows about them.
// Every start, skip or stop begins a new generation; a timer or a load of an
// older one does nothing.
import { clipUrl, narration, captionAt } from './narration.js';

export const LOAD_WAIT_MS = 1800;
export const WATCH_MS = 500;
export const STALL_MS = 6000;
export const GLOW_PREFILL = 'What do you know about me so far?';

// The web view plays media only from web addresses, files and blobs, not
// from the program's own page scheme: the clip is read like any other page
// file and played from a blob. Each new clip lets the last blob go.
let lastBlob = null;
export async function clipSource(clip) {
  const url = clipUrl(clip);
  try {
    const r = await fetch(url);
    if (!r.ok) return url;
    const blob = URL.createObjectURL(await r.blob());
    if (lastBlob) URL.revokeObjectURL(lastBlob);
    lastBlob = blob;
    return blob;
  } catch {
    return url;
  }
}

const IDLE = Object.freeze({
  clip: 0,
  ready: false,
  ended: false,
  fading: false,
  countdown: 0,
  soundNotice: false,
  glow: false,
  skipping: false,
  caption: ''
});

/**
 * `video()`: the video element (or null); `call(cmd, args)`: a host command;
 * `emitEnded(clip)`: tells the onboarding page; `openChat(prefill)`: opens
 * the chat panel with the prefill in its composer; `keyName()`: the
 * tarnwick key's name for the narration; `onchange(state)`: the view;
 * `afterUpdate()`: resolves once the view shows the new clip; `source(clip)`:
 * the address the video element plays the clip from; `warn`: the
 * console; `log(text)`: the program's log, told of a clip that could not be
 * played or stalled (the tutorial goes on as if it had ended).
 */
export function createPlayback({
  video,
  call,
  emitEnded,
  openChat,
  keyName = () => 'right Shift',
  onchange = () => {},
  afterUpdate = () => Promise.resolve(),
  source = clipSource,
  warn = (...a) => console.warn(...a),
  log = () => {}
}) {
  let state = { ...IDLE };
  let gen = 0;
  let endHandled = false;
  let lastCaption = '';
  let hold = null;
  let cues = [];
  let watchdog = null;
  const timers = new Set();
  let track = null;
  let bound = null;

  const set = (patch) => {
    state = { ...state, ...patch };
    onchange(state);
  };
  const quiet = (p) => Promise.resolve(p).catch(() => null);
  function later(ms, fn) {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  }
  const wait = (ms) => new Promise((r) => later(ms, r));
  function clearTimers() {
    for (const t of timers) clearTimeout(t);
    timers.clear();
    clearInterval(watchdog);
    watchdog = null;
  }
  const current = (g, clip) => g === gen && state.clip === clip;

  // The element's own events: its end and its errors end the clip; its
  // captions track says which cue is on.
  function bind(v) {
    if (bound === v) return;
    bound = v;
    v.addEventListener('ended', () => end(gen));
    v.addEventListener('error', () => {
      const why = v.error ? v.error.message || `media error ${v.error.code}` : '';
      end(gen, why ? `could not be played (${why})` : 'could not be played');
    });
    if (typeof v.addTextTrack === 'function') {
      track = v.addTextTrack('captions', 'English', 'en');
      track.mode = 'hidden';
      track.addEventListener('cuechange', () => {
        const active = track.activeCues ? Array.from(track.activeCues) : [];
        showCaption(active.length ? active[active.length - 1].text : '');
      });
    } else {
      // Without text tracks the position says which cue is on.
      v.addEventListener('timeupdate', () => showCaption(captionAt(cues, v.currentTime)));
    }
  }
  function showCaption(text) {
    if (state.ended || !state.clip) return;
    if (text) lastCaption = text;
    set({ caption: text });
  }
  function loadCues() {
    if (!track) return;
    for (const c of Array.from(track.cues ?? [])) track.removeCue(c);
    const Cue = globalThis.VTTCue;
    if (typeof Cue !== 'function') return;
    for (const c of cues) track.addCue(new Cue(c.start, c.end, c.text));
  }

  function hasData(v, ms) {
    return new Promise((resolve) => {
      if (v.readyState >= 2) return resolve();
      const done = () => {
        for (const e of ['loadeddata', 'canplay', 'canplaythrough']) v.removeEventListener(e, done);
        resolve();
      };
      for (const e of ['loadeddata', 'canplay', 'canplaythrough']) v.addEventListener(e, done);
      later(ms, done);
    });
  }

  async function play(clip) {
    const n = narration(clip, keyName());
    if (!n) return;
    const g = ++gen;
    clearTimers();
    endHandled = false;
    lastCaption = '';
    cues = n.cues;
    hold = n.hold;
    set({ clip, glow: false, ended: false, fading: false, countdown: 0, soundNotice: false, ready: false, caption: '' });
    await afterUpdate();
    const v = video();
    if (!v || !current(g, clip)) return;
    bind(v);
    v.pause();
    const src = await source(clip);
    if (!current(g, clip)) return;
    v.src = src;
    v.playbackRate = 1;
    v.load();
    try {
      v.currentTime = 0;
    } catch {
      /* a video without data yet starts at its beginning */
    }
    loadCues();
    await hasData(v, LOAD_WAIT_MS);
    if (!current(g, clip)) return;
    set({ ready: true });
    if (clip === 1) {
      set({ soundNotice: true });
      for (let k = 5; k >= 1; k--) {
        set({ countdown: k });
        await wait(1000);
        if (!current(g, clip)) return;
      }
      set({ soundNotice: false, countdown: 0 });
    }
    await quiet(v.play());
    if (!current(g, clip)) return;
    watch(g, clip, v);
    if (clip === 7) quiet(call('mark_onboarding_done'));
  }

  // A clip whose position stands still for 6 s while it plays has ended.
  function watch(g, clip, v) {
    clearInterval(watchdog);
    let last = v.currentTime;
    let still = 0;
    watchdog = setInterval(() => {
      if (!current(g, clip)) {
        clearInterval(watchdog);
        return;
      }
      if (v.paused || v.ended || v.currentTime !== last) {
        last = v.currentTime;
        still = 0;
        return;
      }
      still += WATCH_MS;
      if (still >= STALL_MS) end(g, `stopped moving at ${Math.round(v.currentTime * 10) / 10} s`);
    }, WATCH_MS);
  }

  function end(g, trouble = null) {
    if (g !== gen || endHandled || !state.clip) return;
    endHandled = true;
    const clip = state.clip;
    // The log is written before the onboarding hears of the end.
    const told = trouble ? quiet(log(`tutorial clip ${clip} ${trouble}; going on as if it had ended`)) : null;
    clearInterval(watchdog);
    watchdog = null;
    set({ ended: true, caption: hold ?? lastCaption });
    if (told) told.then(() => quiet(emitEnded(clip)));
    else quiet(emitEnded(clip));
    if (clip === 7) {
      quiet(call('mark_onboarding_done'));
      later(1200, () => g === gen && set({ fading: true }));
      later(2000, () => {
        if (g !== gen) return;
        stop();
        set({ glow: true });
      });
    }
  }

  function replay() {
    if (state.clip && state.ended && !state.fading) play(state.clip);
  }

  async function skip() {
    if (state.skipping) return;
    ++gen;
    clearTimers();
    set({ skipping: true });
    video()?.pause();
    try {
      await call('skip_onboarding_cmd', { source: 'tutorial_video' });
    } catch (e) {
      warn('skip onboarding failed', e);
      set({ skipping: false });
    }
  }

  function stop() {
    ++gen;
    clearTimers();
    video()?.pause();
    set({ ...IDLE });
  }

  function glowClicked() {
    if (!state.glow) return false;
    set({ glow: false });
    quiet(openChat(GLOW_PREFILL));
    return true;
  }

  return {
    play,
    replay,
    skip,
    stop,
    glowClicked,
    get state() {
      return state;
    }
  };
}
