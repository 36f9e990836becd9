import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { createDictationState, captionFor, decayLevel, finishLabel } from './dictation.js';

// A bridge and a clock the test turns by hand.
function fakes() {
  const listeners = new Map();
  const calls = [];
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const clock = {
    now: () => now,
    setTimeout: (f, ms) => (timers.set(nextId, { at: now + ms, f }), nextId++),
    clearTimeout: (id) => timers.delete(id),
    setInterval: (f, ms) => (timers.set(nextId, { at: now + ms, f, every: ms }), nextId++),
    clearInterval: (id) => timers.delete(id),
    frame: (f) => (timers.set(nextId, { at: now + 16, f: () => f(now), frame: true }), nextId++),
    cancelFrame: (id) => timers.delete(id)
  };
  const advance = (ms) => {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      now = t.at;
      if (t.every) t.at += t.every;
      else timers.delete(id);
      t.f();
    }
    now = end;
  };
  const on = (name, cb) => {
    listeners.set(name, cb);
    return () => listeners.delete(name);
  };
  const fire = (name, payload) => listeners.get(name)?.({ event: name, payload });
  const call = async (cmd, args) => {
    calls.push([cmd, args]);
    return null;
  };
  return { on, call, clock, fire, advance, calls, listeners };
}

describe('dictation state', () => {
  it('follows one press from preparing to done', async () => {
    const f = fakes();
    const d = createDictationState(f);
    d.installTranscription();
    f.fire('tarnwick:transcription-preparing', { session_id: 'A' });
    expect(get(d.isPreparing)).toBe(true);
    f.fire('tarnwick:transcription-start', { session_id: 'A', destination: 'field', focused_app: 'Editor', hands_free: false });
    expect(get(d.isListening)).toBe(true);
    expect(get(d.dictationTargetLabel)).toBe('Dictating into Editor');
    f.fire('tarnwick:transcription-level', { session_id: 'OLD', level: 0.9 });
    expect(get(d.audioLevel)).toBe(0);
    f.fire('tarnwick:transcription-level', { session_id: 'A', level: 1.7 });
    expect(get(d.audioLevel)).toBe(1);
    f.advance(2500);
    expect(get(d.recordingSeconds)).toBe(2);
    await d.finishDictation();
    expect(f.calls).toEqual([['transcription_stop', { sessionId: 'A' }]]);
    f.fire('tarnwick:transcription-stop', { session_id: 'A' });
    expect(get(d.isListening)).toBe(false);
    f.advance(2000);
    expect(get(d.audioLevel)).toBe(0);
    f.fire('tarnwick:transcription-processing', { session_id: 'A', timeout_ms: 5000 });
    expect(get(d.isTranscribing)).toBe(true);
    f.advance(6999);
    expect(get(d.isTranscribing)).toBe(true);
    f.advance(1);
    expect(get(d.isTranscribing)).toBe(false);
    f.fire('tarnwick:transcription-done', { session_id: 'A', status: 'ok' });
    expect(get(d.transcriptionError)).toBe(false);
    await d.discardDictation();
    expect(f.calls.length).toBe(1);
  });

  it('flashes an error for failed ends only', () => {
    for (const [status, flashed] of [['error', true], ['empty', true], ['cancelled', false], ['ok', false]]) {
      const f = fakes();
      const d = createDictationState(f);
      d.installTranscription();
      f.fire('tarnwick:transcription-start', { session_id: 'S' });
      f.fire('tarnwick:transcription-done', { session_id: 'S', status });
      expect(get(d.transcriptionError)).toBe(flashed);
      f.advance(1200);
      expect(get(d.transcriptionError)).toBe(false);
    }
  });

  it('discards with the reason and uninstalls cleanly', async () => {
    const f = fakes();
    const d = createDictationState(f);
    const stop = d.installTranscription();
    expect(d.installTranscription()).toBe(stop);
    f.fire('tarnwick:transcription-start', { session_id: 'S', destination: 'chat', hands_free: true });
    expect(get(d.handsFree)).toBe(true);
    await d.discardDictation();
    expect(f.calls).toEqual([['transcription_cancel', { sessionId: 'S', reason: 'discard_button' }]]);
    stop();
    expect(f.listeners.size).toBe(0);
    expect(get(d.isListening)).toBe(false);
    expect(get(d.dictationTargetLabel)).toBe('Talking to Tarnwick');
  });

  it('captions and decay', () => {
    expect(captionFor('edit')).toBe('Editing this draft');
    expect(captionFor('instruction', 'X')).toBe('Telling Tarnwick what to write');
    expect(captionFor('recovery')).toBe('Recording a draft to save');
    expect(captionFor('field', '')).toBe('Dictating');
    expect(decayLevel(1, 500)).toBeCloseTo(Math.exp(-0.05 / 0.1025));
    expect(decayLevel(0.005, 16)).toBe(0);
  });
});

describe('finishLabel', () => {
  it('names what finishing does for each destination', () => {
    const table = [
      ['chat', 'Send to Tarnwick'],
      ['edit', 'Apply spoken edit'],
      ['instruction', 'Apply spoken edit'],
      ['field', 'Stop and insert'],
      ['recovery', 'Stop and save'],
      [undefined, 'Stop and save']
    ];
    for (const [destination, label] of table) expect(finishLabel(destination)).toBe(label);
  });
});
