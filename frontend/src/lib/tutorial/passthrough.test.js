import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { takesPointer, createPassThrough, pointerOn, POLL_MS, THROUGH_POLL_MS } from './passthrough.js';

const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });
// The 480 × 400 window of the tutorial: the quib at its anchor, the clip
// and its skip button above it, one balloon up and to the right.
const QUIB = rect(204, 280, 72, 72);
const CLIP = [rect(80, 8, 320, 180), rect(190, 250, 100, 18)];
const BALLOON = rect(300, 150, 120, 36);
const at = (x, y, inside = true) => ({ inside, x, y });

describe('which part of the tutorial window keeps the pointer', () => {
  const cases = [
    ['on the quib', at(240, 316), {}, true],
    ['12 px beside the quib', at(204 - 12, 316), {}, true],
    ['13 px beside the quib', at(204 - 13, 316), {}, false],
    ['an empty corner of the window', at(10, 390), {}, false],
    ['on the playing clip', at(200, 100), { clip: CLIP }, true],
    ['12 px below the clip', at(200, 200), { clip: CLIP }, true],
    ['on the skip button', at(240, 259), { clip: CLIP }, true],
    ['where the clip was, once it is gone', at(200, 100), {}, false],
    ['near a balloon while hovering', at(300 - 14, 160), { balloons: [BALLOON], hovering: true }, true],
    ['near a balloon without hovering', at(300 - 14, 160), { balloons: [BALLOON] }, false],
    // Between the quib and its balloon, away from both: the hull holds it.
    ['between the quib and a balloon', at(290, 230), { balloons: [BALLOON], hovering: true }, true],
    ['beside that hull', at(200, 200), { balloons: [BALLOON], hovering: true }, false],
    ['near the nudge pill', at(150, 300), { nudge: [rect(20, 290, 120, 30)] }, true],
    ['anywhere, right after a move', at(10, 390), { moved: true }, true],
    ['outside the window', at(240, 316, false), {}, false],
    ['no answer from the program', null, {}, false],
    ['an answer without numbers', { inside: true, x: 'a', y: null }, {}, false]
  ];
  it.each(cases)('%s', (_name, pointer, extra, expected) => {
    expect(takesPointer(pointer, { quib: QUIB, ...extra })).toBe(expected);
  });

  it('finds the pointer on a button, inside the window only', () => {
    expect(pointerOn(at(5, 5), rect(0, 0, 10, 10))).toBe(true);
    expect(pointerOn(at(11, 5), rect(0, 0, 10, 10))).toBe(false);
    expect(pointerOn(at(5, 5, false), rect(0, 0, 10, 10))).toBe(false);
    expect(pointerOn(null, rect(0, 0, 10, 10))).toBe(false);
  });
});

describe('the pass-through watch', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function host() {
    const h = { pointer: at(10, 390), fail: false, told: [], asked: 0 };
    h.call = async (cmd, args) => {
      if (cmd === 'companion_cursor') {
        h.asked++;
        if (h.fail) throw new Error('no pointer');
        return h.pointer;
      }
      if (cmd === 'plugin:window|set_ignore_cursor_events') h.told.push(args.value);
      return null;
    };
    return h;
  }

  it('lets the pointer through away from the quib, takes it near, and gives it back when the watch ends', async () => {
    const h = host();
    const heard = [];
    const w = createPassThrough({ call: h.call, zones: () => ({ quib: QUIB }), onChange: (through) => heard.push(through) });
    w.active(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.told).toEqual([true]);
    // Only changes reach the window.
    await vi.advanceTimersByTimeAsync(POLL_MS * 4);
    expect(h.told).toEqual([true]);
    h.pointer = at(240, 316);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(h.told).toEqual([true, false]);
    // The program cannot say where the pointer is: it counts as outside.
    h.fail = true;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(h.told).toEqual([true, false, true]);
    w.active(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.told).toEqual([true, false, true, false]);
    const asked = h.asked;
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.asked).toBe(asked);
    expect(w.ignoring).toBe(false);
    // The page hears each change once, as the window is told it.
    expect(heard).toEqual([true, false, true, false]);
  });

  it('looks again every 150 ms while the pointer goes through, besides the 50 ms poll', async () => {
    const h = host();
    const w = createPassThrough({ call: h.call, zones: () => ({ quib: QUIB }), poll: 60000 });
    w.active(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.asked).toBe(1);
    await vi.advanceTimersByTimeAsync(THROUGH_POLL_MS * 3);
    expect(h.asked).toBe(4);
    // Near the quib the extra look stops.
    h.pointer = at(240, 316);
    await vi.advanceTimersByTimeAsync(THROUGH_POLL_MS);
    expect(h.asked).toBe(5);
    await vi.advanceTimersByTimeAsync(THROUGH_POLL_MS * 3);
    expect(h.asked).toBe(5);
    w.stop();
  });
});
