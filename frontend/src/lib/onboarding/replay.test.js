import { describe, it, expect, vi, afterEach } from 'vitest';
import { spriteStep, spriteLeaving, afterFade } from './replay.js';

describe('the sprite wandering in the reply box', () => {
  // x = (sin(k·2.399963)·0.5 + 0.5)·w, y = −(cos(1.7·k·2.399963)·0.5 + 0.5)·26,
  // w = max(200, box width − 90), 480 − 90 when the box cannot be measured.
  const cases = [
    // k, box width, previous x, x, y, facing
    [0, 560, null, 235, -26, 'right'],
    [1, 560, 235, 470 * (Math.sin(2.399963) * 0.5 + 0.5), -(Math.cos(1.7 * 2.399963) * 0.5 + 0.5) * 26, 'right'],
    [2, 560, 400, 470 * (Math.sin(2 * 2.399963) * 0.5 + 0.5), -(Math.cos(3.4 * 2.399963) * 0.5 + 0.5) * 26, 'left'],
    [0, 0, null, 195, -26, 'right'],
    [0, null, null, 195, -26, 'right'],
    // A narrow box still gives the sprite 200 px.
    [0, 150, null, 100, -26, 'right']
  ];
  it.each(cases)('step %i in a box %s px wide after x %s', (k, width, prev, x, y, facing) => {
    const s = spriteStep(k, width, prev);
    expect(s.x).toBeCloseTo(x, 6);
    expect(s.y).toBeCloseTo(y, 6);
    expect(s.facing).toBe(facing);
  });

  it('leaves facing right, 330 px further on', () => {
    expect(spriteLeaving({ x: 40, y: -5, facing: 'left', state: 'shown' })).toEqual({ x: 370, y: -5, facing: 'right', state: 'shown' });
  });
});

describe('the end of a scene fade', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // An element with an opacity transition of `ms`; `end()` fires its transitionend.
  function faded(ms) {
    const listeners = new Set();
    vi.stubGlobal('getComputedStyle', () => ({ transitionDuration: `${ms / 1000}s`, transitionDelay: '0s' }));
    return {
      addEventListener: (_n, f) => listeners.add(f),
      removeEventListener: (_n, f) => listeners.delete(f),
      end(prop = 'opacity') {
        for (const f of [...listeners]) f({ target: this, propertyName: prop });
      }
    };
  }
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = (cb) => setTimeout(cb, 16);

  const cases = [
    // what happens, when it goes on (ms after the start)
    ['the fade ends before 650 ms', (el) => setTimeout(() => el.end(), 200), 650 + 32],
    ['the fade ends after 650 ms', (el) => setTimeout(() => el.end(), 1000), 1000 + 32],
    ['another property ends, the fade never does', (el) => setTimeout(() => el.end('color'), 100), 1800 + 32]
  ];
  it.each(cases)('%s', async (_name, act, at) => {
    vi.useFakeTimers();
    const el = faded(400);
    let doneAt = null;
    const t0 = Date.now();
    afterFade(el, { wait, frame }).then(() => (doneAt = Date.now() - t0));
    act(el);
    await vi.advanceTimersByTimeAsync(at - 1);
    expect(doneAt).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(doneAt).toBe(at);
  });

  it('does not wait for a fade an element without a transition never has', async () => {
    vi.useFakeTimers();
    const el = faded(0);
    let done = false;
    afterFade(el, { wait, frame }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(650 + 32);
    expect(done).toBe(true);
  });
});
