import { describe, it, expect } from 'vitest';
import { inputRects, inRects, createInputRegion, pointerOn } from './passthrough.js';

const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });
// The 480 × 400 window of the tutorial: the quib at its anchor, the clip
// and its skip button above it, one balloon up and to the right.
const QUIB = rect(204, 280, 72, 72);
const CLIP = [rect(80, 8, 320, 180), rect(190, 250, 100, 18)];
const BALLOON = rect(300, 150, 120, 36);
const at = (x, y, inside = true) => ({ inside, x, y });

// A point of the window, and whether the window's input shape takes the
// pointer there (elsewhere it goes through to the desktop below).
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
    ['between the quib and a balloon', at(290, 230), { balloons: [BALLOON], hovering: true }, true],
    ['beside the way to a balloon', at(150, 200), { balloons: [BALLOON], hovering: true }, false],
    ['near the nudge pill', at(150, 300), { nudge: [rect(20, 290, 120, 30)] }, true],
    ['anywhere, right after a move', at(10, 390), { moved: true }, true]
  ];

describe('which part of the tutorial window keeps the pointer', () => {
  it('finds the pointer on a button, inside the window only', () => {
    expect(pointerOn(at(5, 5), rect(0, 0, 10, 10))).toBe(true);
    expect(pointerOn(at(11, 5), rect(0, 0, 10, 10))).toBe(false);
    expect(pointerOn(at(5, 5, false), rect(0, 0, 10, 10))).toBe(false);
    expect(pointerOn(null, rect(0, 0, 10, 10))).toBe(false);
  });
});

describe("the window's input shape", () => {
  it.each(cases)('%s', (_name, point, extra, expected) => {
    expect(inRects(point, inputRects({ quib: QUIB, ...extra }))).toBe(expected);
  });

  it('is the grown quib, balloons, the way to each and the rest, in whole pixels; all of it after a move', () => {
    expect(inputRects({ quib: rect(204.5, 280, 72, 72) })).toEqual([{ x: 192, y: 268, width: 98, height: 97 }]);
    expect(inputRects({ quib: QUIB, balloons: [BALLOON] })).toEqual([{ x: 192, y: 268, width: 97, height: 97 }]);
    expect(inputRects({ quib: QUIB, balloons: [BALLOON], hovering: true, nudge: [rect(20, 290, 120, 30)], clip: [CLIP[0]] })).toEqual([
      { x: 192, y: 268, width: 97, height: 97 },
      { x: 286, y: 136, width: 149, height: 65 },
      { x: 196, y: 138, width: 233, height: 227 },
      { x: 8, y: 278, width: 145, height: 55 },
      { x: 68, y: -4, width: 345, height: 205 }
    ]);
    expect(inputRects({ quib: QUIB, moved: true })).toBeNull();
    expect(inRects(at(10, 390), inputRects({ quib: QUIB, balloons: [BALLOON], hovering: true }))).toBe(false);
    expect(inRects(at(10, 390), null)).toBe(true);
  });

  it('tells the window only of changes, and gives it all back when it ends', async () => {
    const told = [];
    let fail = false;
    const call = async (cmd, args) => {
      if (cmd !== 'plugin:window|set_input_rects') throw new Error(`unexpected ${cmd}`);
      if (fail) throw new Error('window gone');
      told.push(args.value);
      return null;
    };
    let zones = { quib: QUIB };
    const shape = createInputRegion({ call, zones: () => zones });
    shape.update();
    expect(told).toEqual([]);
    shape.active(true);
    await Promise.resolve();
    const resting = [{ x: 192, y: 268, width: 97, height: 97 }];
    expect(told).toEqual([resting]);
    expect(shape.rects).toEqual(resting);
    shape.update();
    shape.update();
    expect(told).toEqual([resting]);
    // A failed change is sent again at the next one.
    zones = { quib: QUIB, moved: true };
    fail = true;
    shape.update();
    await Promise.resolve();
    fail = false;
    shape.update();
    await Promise.resolve();
    expect(told).toEqual([resting, null]);
    zones = { quib: QUIB };
    shape.update();
    shape.active(false);
    await Promise.resolve();
    expect(told).toEqual([resting, null, resting, null]);
    expect(shape.rects).toBeNull();
    shape.update();
    expect(told).toHaveLength(4);
  });
});
