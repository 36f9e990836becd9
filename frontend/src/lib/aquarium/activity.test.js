import { describe, it, expect } from 'vitest';
import { createDictationState } from '../dictation.js';
import { indicatorOf, followActivity, barTarget, stepBars, barHeight } from './activity.js';

describe('the activity indicator', () => {
  const none = { listening: false, level: 0, transcribing: false, error: false, paused: false };
  it.each([
    [{}, null],
    [{ listening: true, level: 0.4, transcribing: true, error: true, paused: true }, { kind: 'dictation', level: 0.4 }],
    [{ listening: true, level: 3 }, { kind: 'dictation', level: 1 }],
    [{ listening: true, level: NaN }, { kind: 'dictation', level: 0 }],
    [{ transcribing: true, error: true, paused: true }, { kind: 'transcribing', level: 0 }],
    [{ error: true, paused: true }, { kind: 'error', level: 0 }],
    [{ paused: true }, { kind: 'paused', level: 0 }]
  ])('%j shows %j', (state, want) => {
    expect(indicatorOf({ ...none, ...state })).toEqual(want);
  });
});

// A bridge with several listeners per event, and a paused answer the test sets.
function bridge({ paused = false, voice = false } = {}) {
  const listeners = new Map();
  const calls = [];
  let answerPaused;
  const pausedAnswer = new Promise((r) => (answerPaused = r));
  const on = (name, cb) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(cb);
    return () => listeners.get(name).delete(cb);
  };
  const fire = (name, payload) => {
    for (const cb of [...(listeners.get(name) ?? [])]) cb({ event: name, payload });
  };
  const call = (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'capture_is_paused') return pausedAnswer;
    return Promise.resolve(null);
  };
  const count = () => [...listeners.values()].reduce((n, s) => n + s.size, 0);
  return { on, call, fire, calls, count, answer: () => answerPaused(paused), voiceStored: () => voice };
}

function follow(b) {
  const seen = [];
  const dictation = createDictationState({ on: b.on, call: b.call });
  const stop = followActivity({ dictation, set: (i) => seen.push(i), on: b.on, call: b.call, voiceStored: b.voiceStored });
  return { seen, stop };
}

describe('following the activity', () => {
  it('walks a dictation from listening through transcribing back to nothing, level changes only while listening', async () => {
    const b = bridge();
    const { seen, stop } = follow(b);
    b.answer();
    await Promise.resolve();
    b.fire('tarnwick:transcription-start', { session_id: 'S', destination: 'field' });
    b.fire('tarnwick:transcription-level', { session_id: 'S', level: 0.3 });
    b.fire('tarnwick:transcription-level', { session_id: 'S', level: 0.3 });
    b.fire('tarnwick:transcription-stop', { session_id: 'S' });
    b.fire('tarnwick:transcription-processing', { session_id: 'S', timeout_ms: 5000 });
    b.fire('tarnwick:transcription-done', { session_id: 'S', status: 'ok' });
    expect(seen.map((i) => i && `${i.kind}:${i.level.toFixed(2)}`)).toEqual([
      'dictation:0.00',
      'dictation:0.30',
      null,
      'transcribing:0.00',
      null
    ]);
    stop();
  });

  it('a failed transcription flashes the error glyph', async () => {
    const b = bridge();
    const { seen, stop } = follow(b);
    b.fire('tarnwick:transcription-start', { session_id: 'S' });
    b.fire('tarnwick:transcription-done', { session_id: 'S', status: 'failed' });
    expect(seen.at(-1)).toEqual({ kind: 'error', level: 0 });
    stop();
  });

  it('reads the capture pause once, and a pause event that came first wins over the late answer', async () => {
    const b = bridge({ paused: true });
    const { seen, stop } = follow(b);
    b.answer();
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([{ kind: 'paused', level: 0 }]);
    b.fire('tarnwick:capture-paused', false);
    expect(seen.at(-1)).toBe(null);
    stop();

    const late = bridge({ paused: true });
    const second = follow(late);
    late.fire('tarnwick:capture-paused', false);
    late.answer();
    await new Promise((r) => setTimeout(r, 0));
    expect(second.seen).toEqual([]);
    second.stop();
  });

  it('turns dictation on when the user had it on, and stopping removes every listener', () => {
    const on = bridge({ voice: true });
    const a = follow(on);
    expect(on.calls).toContainEqual(['set_voice_dictation_enabled', { enabled: true }]);
    expect(on.count()).toBeGreaterThan(0);
    a.stop();
    expect(on.count()).toBe(0);
    const off = bridge();
    follow(off).stop();
    expect(off.calls.map((c) => c[0])).not.toContain('set_voice_dictation_enabled');
  });
});

describe('the dictation bars', () => {
  it.each([
    [0, 0],
    [0.015, 0],
    [0.05, Math.pow(0.035, 0.45) * 2.4],
    [0.5, 1],
    [1, 1]
  ])('level %s aims at %s', (level, want) => {
    expect(barTarget(level)).toBeCloseTo(want, 6);
  });

  it('rise towards a loud level, the first bar slowest and the last fastest, and fall back in silence', () => {
    let bars = [0, 0, 0, 0];
    const first = stepBars(bars, 0.5, 0);
    // Each bar moves by its own factor towards its share of the target.
    const want = [0, 1, 2, 3].map((i) => 1 - 0.12 * i + 0.14 * Math.sin(1.7 * i));
    expect(first.map((v, i) => v / want[i])).toEqual([0.32, 0.5, 0.64, 0.78].map((f) => expect.closeTo(f, 6)));
    for (let t = 16; t < 2000; t += 16) bars = stepBars(bars, 0.5, t);
    expect(Math.max(...bars)).toBeGreaterThan(0.6);
    for (let t = 2000; t < 3000; t += 16) bars = stepBars(bars, 0, t);
    expect(Math.max(...bars)).toBeLessThan(1e-6);
    expect(bars.map(barHeight)).toEqual([0.18, 0.18, 0.18, 0.18]);
    expect(barHeight(2)).toBe(1);
  });
});
