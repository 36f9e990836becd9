import { describe, it, expect } from 'vitest';
import { createGlassTicker } from './glass_ticker.js';

function harness() {
  const h = { clock: 0, on: true, moving: false, reads: [], frames: new Map(), next: 0 };
  h.ticker = createGlassTicker({
    enabled: () => h.on,
    read: () => h.reads.push(h.clock),
    moving: () => h.moving,
    now: () => h.clock,
    frame: (f) => (h.frames.set(++h.next, f), h.next),
    cancelFrame: (id) => h.frames.delete(id)
  });
  // The next frame comes `ms` later.
  h.frame = (ms) => {
    expect(h.frames.size).toBe(1);
    h.clock += ms;
    const [[id, f]] = [...h.frames];
    h.frames.delete(id);
    f();
  };
  return h;
}

describe("the stack's glass read frame by frame", () => {
  it('reads each frame until 120 ms after the last poke, one frame asked at a time', () => {
    const h = harness();
    h.ticker.poke();
    h.ticker.poke();
    expect(h.frames.size).toBe(1);
    h.frame(50);
    h.ticker.poke();
    h.frame(100);
    h.frame(60);
    // The frame at 210 ms, past 50 + 120, is the last.
    expect([h.reads, h.frames.size]).toEqual([[50, 150, 210], 0]);
  });

  it('goes on while an animation runs in the stack, and stops when it ends', () => {
    const h = harness();
    h.ticker.poke();
    h.moving = true;
    h.frame(200);
    h.frame(200);
    h.moving = false;
    h.frame(100);
    expect(h.frames.size).toBe(1);
    h.frame(30);
    expect([h.reads, h.frames.size]).toEqual([[200, 400, 500, 530], 0]);
  });

  it('reads nothing where the program draws no glass behind the bubbles, and a stop drops the frame asked for', () => {
    const h = harness();
    h.on = false;
    h.ticker.poke();
    expect(h.frames.size).toBe(0);
    h.on = true;
    h.ticker.poke();
    h.ticker.stop();
    expect([h.frames.size, h.reads]).toEqual([0, []]);
  });
});
