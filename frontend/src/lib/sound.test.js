import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createSoundPlayer, backgroundRefresh } from './sound.js';

// A Web Audio context as a webview gives one: suspended until the window has
// seen a press or a key, then running until suspended again.
class Context {
  constructor(world) {
    this.world = world;
    this.state = 'suspended';
    this.currentTime = 0;
    this.destination = { name: 'out' };
    this.sources = [];
    this.resumes = 0;
    this.suspends = 0;
  }
  async resume() {
    this.resumes += 1;
    if (this.world.gesture) this.state = 'running';
  }
  async suspend() {
    this.suspends += 1;
    this.state = 'suspended';
  }
  async decodeAudioData(bytes) {
    if (new TextDecoder().decode(bytes) === 'junk') throw new Error('cannot decode');
    return { bytes };
  }
  createGain() {
    const ramps = [];
    return {
      gain: {
        value: 1,
        ramps,
        cancelScheduledValues() {},
        setValueAtTime() {},
        linearRampToValueAtTime(v, at) {
          ramps.push([v, at]);
        }
      },
      connect() {},
      disconnect() {}
    };
  }
  createBufferSource() {
    const ctx = this;
    const s = {
      started: false,
      stopped: false,
      connect(gain) {
        s.gain = gain;
      },
      disconnect() {},
      start() {
        if (ctx.state !== 'running') throw new Error('started on a context that is not running');
        s.started = true;
        ctx.sources.push(s);
      },
      stop() {
        s.stopped = true;
        s.onended?.();
      },
      finish() {
        s.onended?.();
      }
    };
    return s;
  }
}

function setup(files = { '/plopp.mp3': 'plop', '/bad.mp3': 'junk', '/loading1.mp3': 'loop' }) {
  const world = { gesture: false, fetches: [] };
  const target = new EventTarget();
  let ctx = null;
  const player = createSoundPlayer({
    makeContext: () => (ctx = new Context(world)),
    fetchBytes: async (path) => {
      world.fetches.push(path);
      if (!(path in files)) throw new Error('404');
      return new TextEncoder().encode(files[path]).buffer;
    },
    target,
    log: { warn() {} }
  });
  const press = (type = 'pointerdown') => {
    world.gesture = true;
    target.dispatchEvent(new Event(type));
  };
  return { world, target, player, press, ctx: () => ctx };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('sound player', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('drops a chime asked for before a click or key and plays one asked for after it', async () => {
    for (const gesture of ['pointerdown', 'keydown']) {
      const { player, press, ctx } = setup();
      await player.playSound('/plopp.mp3', 0.55);
      expect(ctx().sources).toEqual([]);
      press(gesture);
      await settle();
      expect(ctx().state).toBe('running');
      await player.playSound('/plopp.mp3', 0.55);
      expect(ctx().sources.map((s) => [s.started, s.gain.gain.value])).toEqual([[true, 0.55]]);
      // the unlock listened once: a later key asks nothing more of the context
      const resumes = ctx().resumes;
      press(gesture);
      await settle();
      expect(ctx().resumes).toBe(resumes);
    }
  });

  it('releases the device five seconds after the last sound ended and plays the next without a gesture', async () => {
    const { player, press, ctx } = setup();
    press();
    await player.playSound('/plopp.mp3');
    await settle();
    await player.playSound('/plopp.mp3');
    const [a, b] = ctx().sources;
    a.finish();
    await vi.advanceTimersByTimeAsync(6000);
    expect(ctx().suspends).toBe(0); // one is still playing
    b.finish();
    await vi.advanceTimersByTimeAsync(4999);
    expect(ctx().suspends).toBe(0);
    // a sound in between restarts the wait
    await player.playSound('/plopp.mp3');
    ctx().sources[2].finish();
    await vi.advanceTimersByTimeAsync(4999);
    expect(ctx().state).toBe('running');
    await vi.advanceTimersByTimeAsync(1);
    expect([ctx().suspends, ctx().state]).toEqual([1, 'suspended']);

    // no new press: the player wakes what it put to sleep
    await player.playSound('/plopp.mp3', 0.3);
    expect(ctx().sources.length).toBe(4);
    expect(ctx().sources[3].gain.gain.value).toBe(0.3);
  });

  it('releases a context that started with nothing to play five seconds later and still plays after it', async () => {
    // A webview that lets a page start its audio at once: the preload's
    // context runs from its first moment.
    const a = setup();
    a.world.gesture = true;
    await a.player.preloadSound('/plopp.mp3');
    expect(a.ctx().state).toBe('running');
    await vi.advanceTimersByTimeAsync(4999);
    expect(a.ctx().suspends).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect([a.ctx().suspends, a.ctx().state]).toEqual([1, 'suspended']);
    await a.player.playSound('/plopp.mp3', 0.4);
    expect(a.ctx().sources.map((s) => [s.started, s.gain.gain.value])).toEqual([[true, 0.4]]);
    // a sound still playing keeps it running
    await vi.advanceTimersByTimeAsync(60000);
    expect(a.ctx().suspends).toBe(1);

    // A webview that waits for a press: the press that starts the context
    // starts the countdown too.
    const b = setup();
    await b.player.preloadSound('/plopp.mp3');
    expect(b.ctx().state).toBe('suspended');
    b.press();
    await settle();
    expect(b.ctx().state).toBe('running');
    await vi.advanceTimersByTimeAsync(5000);
    expect([b.ctx().suspends, b.ctx().state]).toEqual([1, 'suspended']);
    await b.player.playSound('/plopp.mp3');
    expect(b.ctx().sources.length).toBe(1);
  });

  it('never fetches a file again that could not be decoded or fetched, and never plays it', async () => {
    const { player, press, ctx, world } = setup();
    press();
    for (let i = 0; i < 3; i++) {
      await player.playSound('/bad.mp3');
      await player.playSound('/missing.mp3');
    }
    expect(await player.preloadSound('/bad.mp3')).toBeNull();
    expect(world.fetches).toEqual(['/bad.mp3', '/missing.mp3']);
    expect(ctx().sources).toEqual([]);
  });

  it('loops a file, takes a fade asked for before it was ready, and stops once after its fade', async () => {
    const { player, press, ctx } = setup();
    press();
    const loop = player.loopSound('/loading1.mp3', 0);
    loop.fadeTo(0.15, 1000);
    await settle();
    const [source] = ctx().sources;
    expect(source.loop).toBe(true);
    expect(source.gain.gain.ramps).toEqual([[0.15, 1]]);
    let done = false;
    const first = loop.stop(100);
    expect(loop.stop(500)).toBe(first);
    first.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(159);
    expect([done, source.stopped]).toEqual([false, false]);
    await vi.advanceTimersByTimeAsync(1);
    expect([done, source.stopped]).toEqual([true, true]);
    expect(source.gain.gain.ramps.at(-1)).toEqual([0.0001, 0.1]);
    // the loop counted as playing until it ended: now the device is released
    await vi.advanceTimersByTimeAsync(5000);
    expect(ctx().suspends).toBe(1);
  });

  it('starts no loop that was stopped before its file was ready', async () => {
    const { player, press, ctx } = setup();
    press();
    const loop = player.loopSound('/loading1.mp3', 1);
    await loop.stop(220);
    await settle();
    expect(ctx().sources).toEqual([]);
  });
});

describe('background refresh', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs one interval after each run ended, never two at once, until stopped', async () => {
    const runs = [];
    const stop = backgroundRefresh(async () => {
      runs.push(Date.now());
      await new Promise((r) => setTimeout(r, 10000));
      if (runs.length === 2) throw new Error('offline');
    }, 30000);
    const t0 = Date.now();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(150000);
    expect(runs.map((t) => t - t0)).toEqual([30000, 70000, 110000, 150000]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['Background refresh failed']);
    warn.mockRestore();
    stop();
    await vi.advanceTimersByTimeAsync(200000);
    expect(runs.length).toBe(4);
  });
});
