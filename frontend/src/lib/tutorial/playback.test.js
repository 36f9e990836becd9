import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { createPlayback, GLOW_PREFILL } from './playback.js';
import { narration, captionAt, clipUrl } from './narration.js';

// A video element as far as the player uses it: it gets data when told,
// plays when asked and moves its position when the test says so.
class FakeVideo {
  constructor() {
    this.listeners = {};
    this.readyState = 0;
    this.paused = true;
    this.ended = false;
    this.currentTime = 0;
    this.playbackRate = 1;
    this.src = '';
    this.plays = [];
    this.tracks = [];
  }
  addEventListener(e, cb) {
    (this.listeners[e] ??= new Set()).add(cb);
  }
  removeEventListener(e, cb) {
    this.listeners[e]?.delete(cb);
  }
  fire(e) {
    for (const cb of [...(this.listeners[e] ?? [])]) cb();
  }
  load() {
    this.readyState = 0;
    this.ended = false;
  }
  pause() {
    this.paused = true;
  }
  play() {
    this.paused = false;
    this.plays.push(this.src);
    return Promise.resolve();
  }
  addTextTrack(kind, label, language) {
    const t = {
      kind,
      label,
      language,
      mode: 'disabled',
      cues: [],
      activeCues: [],
      listeners: new Set(),
      addCue(c) {
        this.cues.push(c);
      },
      removeCue(c) {
        this.cues = this.cues.filter((x) => x !== c);
      },
      addEventListener(_e, cb) {
        this.listeners.add(cb);
      }
    };
    this.tracks.push(t);
    return t;
  }
  // The position moves to t; the captions track says which cues are on.
  seek(t) {
    this.currentTime = t;
    for (const track of this.tracks) {
      track.activeCues = track.cues.filter((c) => t >= c.startTime && t < c.endTime);
      for (const cb of track.listeners) cb();
    }
  }
  data() {
    this.readyState = 4;
    this.fire('loadeddata');
  }
}

class Cue {
  constructor(startTime, endTime, text) {
    Object.assign(this, { startTime, endTime, text });
  }
}

function setup() {
  const v = new FakeVideo();
  const calls = [];
  const ended = [];
  const chats = [];
  const states = [];
  const logs = [];
  const p = createPlayback({
    video: () => v,
    call: async (cmd, args) => {
      calls.push([cmd, args]);
      return null;
    },
    emitEnded: (clip) => ended.push(clip),
    openChat: (prefill) => chats.push(prefill),
    keyName: () => 'right Ctrl',
    onchange: (s) => states.push(s),
    source: async (clip) => clipUrl(clip),
    warn: () => {},
    log: (text) => logs.push(text)
  });
  return { v, p, calls, ended, chats, states, logs };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('the narration', () => {
  it('has seven clips whose cues run in order, names the key and holds what the user is to do', () => {
    for (let clip = 1; clip <= 7; clip++) {
      const { cues } = narration(clip);
      expect(cues.length, `clip ${clip}`).toBeGreaterThan(2);
      cues.forEach((c, i) => {
        expect(c.end, `clip ${clip} cue ${i}`).toBeGreaterThan(c.start);
        if (i > 0) expect(c.start).toBe(cues[i - 1].end);
      });
    }
    expect(narration(8)).toBeNull();
    const three = narration(3, 'right Ctrl');
    expect(captionAt(three.cues, 16)).toBe('press the right Ctrl key on your keyboard');
    expect(three.hold).toBe('Press the right Ctrl key at the end of your sentence.');
    expect(narration(4, 'AltGr').hold).toBe('Write what you would like to change, then press AltGr again.');
    expect([1, 6, 7].map((c) => narration(c).hold)).toEqual([null, null, null]);
    expect(captionAt(narration(1).cues, 0.1)).toBe('');
    expect(captionAt(narration(1).cues, 500)).toBe("First, go open up LinkedIn. I'll wait here.");
    expect(clipUrl(5)).toBe('/onboarding/5onboarding.mp4');
  });
});

describe('the tutorial player', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    globalThis.VTTCue = Cue;
  });
  afterEach(() => {
    vi.useRealTimers();
    delete globalThis.VTTCue;
  });

  it('counts down five seconds before the first clip; the others start at once', async () => {
    const { v, p, states } = setup();
    p.play(1);
    await flush();
    expect(v.src).toBe('/onboarding/1onboarding.mp4');
    v.data();
    await flush();
    expect(p.state).toMatchObject({ clip: 1, ready: true, soundNotice: true, countdown: 5 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(p.state.countdown).toBe(1);
    expect(v.plays).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(v.plays).toEqual(['/onboarding/1onboarding.mp4']);
    expect(p.state).toMatchObject({ soundNotice: false, countdown: 0 });
    expect(states.map((s) => s.countdown).filter(Boolean)).toEqual([5, 4, 3, 2, 1]);

    p.play(2);
    await flush();
    v.data();
    await flush();
    expect(v.plays.at(-1)).toBe('/onboarding/2onboarding.mp4');
    expect(p.state.soundNotice).toBe(false);
  });

  it('a video that never reports data still starts after 1.8 s', async () => {
    const { v, p } = setup();
    p.play(4);
    await vi.advanceTimersByTimeAsync(1700);
    expect(v.plays).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(v.plays).toEqual(['/onboarding/4onboarding.mp4']);
  });

  it('a new clip while the last one still loads abandons it without its end', async () => {
    const { v, p, ended, logs } = setup();
    p.play(2);
    await flush();
    p.play(3);
    await flush();
    v.data();
    await flush();
    expect(v.plays).toEqual(['/onboarding/3onboarding.mp4']);
    v.fire('ended');
    expect(ended).toEqual([3]);
    // One end per play, however many the element reports.
    v.fire('error');
    expect(ended).toEqual([3]);
    expect(logs).toEqual([]);
    p.play(4);
    await flush();
    v.fire('error');
    await flush();
    expect(ended).toEqual([3, 4]);
    expect(logs).toEqual(['tutorial clip 4 could not be played; going on as if it had ended']);
  });

  it('shows the captions of the cues on, then the hold text once the clip ended', async () => {
    const { v, p } = setup();
    p.play(3);
    await flush();
    v.data();
    await flush();
    expect(v.tracks).toHaveLength(1);
    expect(v.tracks[0]).toMatchObject({ kind: 'captions', label: 'English', language: 'en', mode: 'hidden' });
    expect(v.tracks[0].cues).toHaveLength(narration(3).cues.length);
    v.seek(16);
    expect(p.state.caption).toBe('press the right Ctrl key on your keyboard');
    v.seek(17.9);
    expect(p.state.caption).toBe('and watch Tarnwick write it for you.');
    v.fire('ended');
    expect(p.state).toMatchObject({ ended: true, caption: 'Press the right Ctrl key at the end of your sentence.' });

    // A clip without a hold text keeps its last caption.
    p.play(6);
    await flush();
    v.data();
    await flush();
    expect(v.tracks).toHaveLength(1);
    v.seek(7);
    v.fire('ended');
    expect(p.state.caption).toBe("And now just press right Ctrl and you'll get an answer.");
  });

  it('a clip whose position freezes for 6 s while playing ends once; a paused one waits', async () => {
    const { v, p, ended, logs } = setup();
    p.play(5);
    await flush();
    v.data();
    await flush();
    v.currentTime = 1;
    await vi.advanceTimersByTimeAsync(3000);
    v.currentTime = 2; // it moved: the watch starts over
    await vi.advanceTimersByTimeAsync(5500);
    expect(ended).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    await flush();
    expect(ended).toEqual([5]);
    expect(logs).toEqual(['tutorial clip 5 stopped moving at 2 s; going on as if it had ended']);
    await vi.advanceTimersByTimeAsync(20000);
    expect(ended).toEqual([5]);

    p.play(6);
    await flush();
    v.data();
    await flush();
    v.pause();
    await vi.advanceTimersByTimeAsync(20000);
    expect(ended).toEqual([5]);
  });

  it('after the last clip the quib glows, and a click on it opens the chat with its question', async () => {
    const { v, p, calls, ended, chats } = setup();
    p.play(7);
    await flush();
    v.data();
    await flush();
    expect(calls.map((c) => c[0])).toEqual(['mark_onboarding_done']);
    v.fire('ended');
    expect(ended).toEqual([7]);
    await vi.advanceTimersByTimeAsync(1200);
    expect(p.state.fading).toBe(true);
    await vi.advanceTimersByTimeAsync(800);
    expect(p.state).toMatchObject({ clip: 0, glow: true, fading: false });
    expect(p.glowClicked()).toBe(true);
    expect(chats).toEqual([GLOW_PREFILL]);
    expect(p.state.glow).toBe(false);
    expect(p.glowClicked()).toBe(false);
  });

  it('replays the ended clip from its start; a skip works once and gives the button back on failure', async () => {
    const { v, p, calls } = setup();
    p.play(2);
    await flush();
    v.data();
    await flush();
    v.fire('ended');
    p.replay();
    await flush();
    expect(p.state).toMatchObject({ clip: 2, ended: false });
    v.data();
    await flush();
    expect(v.plays).toEqual(['/onboarding/2onboarding.mp4', '/onboarding/2onboarding.mp4']);

    let fail = true;
    const s = createPlayback({
      video: () => v,
      source: async (clip) => clipUrl(clip),
      call: async (cmd, args) => {
        calls.push([cmd, args]);
        if (fail) throw new Error('no');
      },
      emitEnded: () => {},
      openChat: () => {},
      warn: () => {}
    });
    await s.skip();
    expect(s.state.skipping).toBe(false);
    fail = false;
    const first = s.skip();
    s.skip();
    await first;
    expect(s.state.skipping).toBe(true);
    expect(calls.filter((c) => c[0] === 'skip_onboarding_cmd')).toEqual([
      ['skip_onboarding_cmd', { source: 'tutorial_video' }],
      ['skip_onboarding_cmd', { source: 'tutorial_video' }]
    ]);
  });
});
