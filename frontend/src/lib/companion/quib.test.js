import { describe, it, expect } from 'vitest';
import {
  SIZES,
  readSavedPosition,
  savedPositionText,
  startPlacement,
  followOutput,
  facingFor,
  anchorIn,
  resizeAround,
  placeAround,
  restingAnchor,
  balloonLabel,
  balloonSpot,
  wanderTarget,
  driftStep,
  appearTimes,
  balloonString,
  DRIFT,
  balloonsFrom,
  nudgeBeats,
  pillText,
  acceptsNudge
} from './quib.js';

const monitor = (x, y, width, height, scaleFactor = 1) => ({
  position: { x, y },
  size: { width, height },
  workArea: { position: { x, y }, size: { width, height } },
  scaleFactor
});

describe('quib placement', () => {
  it('reads only saved positions of its own version', () => {
    const cases = [
      ['{"x":10,"y":20,"v":9}', { x: 10, y: 20 }],
      ['{"x":10,"y":20,"v":8}', null],
      ['{"x":"10","y":20,"v":9}', null],
      ['not json', null],
      [null, null]
    ];
    for (const [raw, want] of cases) expect(readSavedPosition(raw), String(raw)).toEqual(want);
    expect(readSavedPosition(savedPositionText({ x: 3.4, y: 7.6 }))).toEqual({ x: 3, y: 8 });
  });

  it('keeps a saved position only when the collapsed window fits one monitor', () => {
    const left = monitor(0, 0, 1920, 1080);
    const right = monitor(1920, 0, 1280, 1024, 2);
    const cases = [
      ['on the first monitor', { x: 100, y: 100 }, [left], left, { x: 100, y: 100, keep: true }],
      // 480 × 400 at scale 2 is 960 × 800 physical: it fits the second monitor at 1920.
      ['on a scaled monitor', { x: 1920, y: 0 }, [left, right], right, { x: 1920, y: 0, keep: true }],
      ['across two monitors', { x: 1700, y: 0 }, [left, right], left, { x: 1920 - 528, y: 1080 - 448, keep: false }],
      ['monitor gone', { x: 2500, y: 100 }, [left], left, { x: 1920 - 528, y: 1080 - 448, keep: false }],
      ['nothing saved, scaled corner', null, [right], right, { x: 1920 + 1280 - 1056, y: 1024 - 896, keep: false }]
    ];
    for (const [name, saved, monitors, current, want] of cases)
      expect(startPlacement(saved, monitors, current), name).toEqual(want);
  });

  it('goes to the same place on the monitor the user moves to, inside its work area', () => {
    const left = monitor(0, 0, 1280, 800);
    const right = monitor(1280, 0, 1280, 800);
    const big = monitor(-1920, 0, 1920, 1080);
    const hidpi = monitor(1280, 0, 2560, 1600, 2);
    const size = SIZES.collapsed;
    const cases = [
      ['corner to corner', { x: 752, y: 352 }, left, right, { x: 2032, y: 352 }],
      ['back again', { x: 2032, y: 352 }, right, left, { x: 752, y: 352 }],
      ['a larger monitor keeps the share', { x: 640, y: 400 }, left, big, { x: -960, y: 540 }],
      ['kept inside a smaller one', { x: -480, y: 680 }, big, left, { x: 800, y: 400 }],
      ['a doubled monitor counts its pixels twice', { x: 640, y: 0 }, left, hidpi, { x: 2560, y: 0 }],
      ['the same monitor stays', { x: 100, y: 100 }, left, left, { x: 100, y: 100 }]
    ];
    for (const [name, pos, from, to, want] of cases) expect(followOutput(pos, size, from, to), name).toEqual(want);
  });

  it('faces the centre of its monitor', () => {
    const m = monitor(0, 0, 1000, 800);
    expect(facingFor({ x: 600, y: 0, width: 480, height: 400 }, m)).toBe('left');
    expect(facingFor({ x: 100, y: 0, width: 480, height: 400 }, m)).toBe('right');
  });

  it('keeps the quib where it is on screen through every size change', () => {
    const screenAnchor = (pos, size, facing) => {
      const quibOnly = size === SIZES.quib;
      const a = quibOnly ? { x: 36, y: 36 } : anchorIn(size, facing);
      return { x: pos.x + a.x, y: pos.y + a.y };
    };
    const sizes = [SIZES.quib, SIZES.collapsed, SIZES.nudge, { width: 360, height: 560 }];
    for (const facing of ['left', 'right'])
      for (const from of sizes)
        for (const to of sizes) {
          const pos = { x: 700, y: 300 };
          const next = resizeAround(pos, from, to, facing, null);
          expect(screenAnchor(next, to, facing), `${facing} ${from.width}→${to.width}`).toEqual(
            screenAnchor(pos, from, facing)
          );
        }
    // Clamped into the work area with 8 px margins.
    const bounds = { x: 0, y: 0, width: 1000, height: 800 };
    expect(resizeAround({ x: 960, y: 760 }, SIZES.quib, SIZES.collapsed, 'left', bounds)).toEqual({
      x: 1000 - 480 - 8,
      y: 800 - 400 - 8
    });
  });
});

describe('the quib on a small screen', () => {
  it('rests in the corner of a small work area, where the collapsed window would put it mid-screen', () => {
    const cases = [
      // work area (logical), the collapsed window's anchor, where the quib rests
      ['1920 × 1080', { x: 0, y: 0, width: 1920, height: 1080 }, { x: 1632, y: 948 }, { x: 1632, y: 948 }],
      ['1280 × 800', { x: 0, y: 0, width: 1280, height: 800 }, { x: 992, y: 668 }, { x: 992, y: 668 }],
      ['1366 × 768', { x: 0, y: 0, width: 1366, height: 768 }, { x: 1078, y: 636 }, { x: 1078, y: 636 }],
      // 1920 × 1080 at scale 2: only the height is small.
      ['960 × 540', { x: 0, y: 0, width: 960, height: 540 }, { x: 672, y: 408 }, { x: 672, y: 456 }],
      // 1280 × 1024 at scale 2.
      ['640 × 512', { x: 0, y: 0, width: 640, height: 512 }, { x: 352, y: 380 }, { x: 556, y: 428 }],
      ['a second small monitor', { x: 1920, y: 100, width: 640, height: 512 }, { x: 2272, y: 480 }, { x: 2476, y: 528 }],
      // At the edge: 528 of 703 px is more than three quarters, of 704 px not.
      ['703 wide, 597 high', { x: 0, y: 0, width: 703, height: 597 }, { x: 415, y: 465 }, { x: 619, y: 513 }],
      ['704 wide, 598 high', { x: 0, y: 0, width: 704, height: 598 }, { x: 416, y: 466 }, { x: 416, y: 466 }]
    ];
    for (const [name, bounds, anchor, want] of cases) expect(restingAnchor(anchor, bounds), name).toEqual(want);
  });

  it('grows around the quib without moving it, the window clamped into the screen', () => {
    const bounds = { x: 0, y: 0, width: 640, height: 512 };
    const anchor = { x: 556, y: 428 };
    const rest = placeAround(anchor, SIZES.quib, 'left', bounds);
    expect(rest).toEqual({ x: 520, y: 392, offset: { x: 36, y: 36 } });
    // The 480 × 400 window cannot have the quib at its usual spot here: it
    // stops 8 px from the edges and draws the quib where it is.
    const grown = placeAround(anchor, SIZES.collapsed, 'left', bounds);
    expect(grown).toEqual({ x: 152, y: 104, offset: { x: 404, y: 324 } });
    const back = placeAround({ x: grown.x + grown.offset.x, y: grown.y + grown.offset.y }, SIZES.quib, 'left', bounds);
    expect(back).toEqual(rest);
  });
});

describe('balloons and nudges', () => {
  it('captions collapse white space and stop at 30 characters', () => {
    const cases = [
      ['  Catch\n me   up ', 'Catch me up'],
      ['a'.repeat(30), 'a'.repeat(30)],
      ['a'.repeat(31), 'a'.repeat(28) + '…'],
      ['é'.repeat(40), 'é'.repeat(28) + '…']
    ];
    for (const [text, want] of cases) expect(balloonLabel(text)).toBe(want);
  });

  it('takes the first chips not shown yet, and keeps balloons inside the window', () => {
    const chips = [
      { label: 'One', prompt: 'p1' },
      { label: 'Two', prompt: 'p2' },
      { label: 'Bad', prompt: '  ' },
      { label: 'Three', prompt: 'p3' },
      { label: 'Four', prompt: 'p4' }
    ];
    expect(balloonsFrom(chips).map((b) => b.prompt)).toEqual(['p1', 'p2', 'p3']);
    expect(balloonsFrom(chips, 1, ['p1', 'p2', 'p3']).map((b) => b.prompt)).toEqual(['p4']);
    for (const facing of ['left', 'right'])
      for (let i = 0; i < 3; i++) {
        const s = balloonSpot(i, SIZES.collapsed, facing);
        expect(s.x).toBeGreaterThanOrEqual(10);
        expect(s.x + 120).toBeLessThanOrEqual(480 - 10);
        expect(s.y).toBeGreaterThanOrEqual(10);
      }
    // Facing left the balloons float to the quib's left, facing right to its right.
    const middle = (facing) => [0, 1, 2].reduce((sum, i) => sum + balloonSpot(i, SIZES.collapsed, facing).x + 60, 0) / 3;
    expect(middle('left')).toBeLessThan(SIZES.collapsed.width / 2);
    expect(middle('right')).toBeGreaterThan(SIZES.collapsed.width / 2);
  });

  it('splits nudges into beats and holds them back until onboarding is done', () => {
    expect(nudgeBeats(' first |||  ||| second|||')).toEqual(['first', 'second']);
    for (const [beat, shown] of [
      ['**Try inline rewrite**', 'Try inline rewrite'],
      ['Tap **Right Shift** then __go__', 'Tap Right Shift then go'],
      ['2 ** 3 stays', '2 ** 3 stays'],
      ['an **open mark', 'an **open mark']
    ])
      expect(pillText(beat)).toBe(shown);
    const cases = [
      [{ text: 'hi', source: 'x' }, {}, true],
      [{ text: '   ', source: 'test' }, {}, false],
      [{ text: 'hi', source: 'x' }, { onboardingDone: false }, false],
      [{ text: 'hi', source: 'x' }, { welcome: true }, false],
      [{ text: 'hi', source: 'test' }, { welcome: true, onboardingDone: false }, true],
      [{ text: 'hi', source: 'welcome' }, { chatWanted: true }, false],
      [{ text: 'hi', source: 'welcome' }, {}, true],
      [{ text: 'hi', source: 'x' }, { chatWanted: true }, true],
      [null, {}, false]
    ];
    for (const [payload, state, want] of cases) expect(acceptsNudge(payload, state), JSON.stringify([payload, state])).toBe(want);
  });
});

describe('the balloons drift, make room and appear on their strings', () => {
  it('wanders each balloon about its spot by its own phase', () => {
    const spot = { x: 100, y: 50 };
    expect(wanderTarget(spot, 0, 0)).toEqual({ x: 100, y: 54 });
    const t = 2;
    expect(wanderTarget(spot, 1, t)).toEqual({ x: 100 + 5 * Math.sin(0.35 * t + 1.7), y: 50 + 4 * Math.cos(0.28 * t + 2.3) });
  });

  it('moves 7 % of the way a frame, pushes a near balloon from the hovered one, grows the hovered one and keeps all inside', () => {
    const size = { width: 480, height: 400 };
    const box = { width: 100, height: 30, scale: 1 };
    const balloons = [
      { ...box, x: 100, y: 100 },
      { ...box, x: 150, y: 100 },
      { ...box, x: 360, y: 300 },
      { ...box, x: 0, y: 390 }
    ];
    const spots = [{ x: 100, y: 96 }, { x: 150, y: 96 }, { x: 360, y: 296 }, { x: 0, y: 386 }];
    // Each moves 7 % of the way to its wandering target; the last stays
    // 10 px inside the window.
    const toward = (b, i) => {
      const t = wanderTarget(spots[i], i, 0);
      return [b.x + (t.x - b.x) * 0.07, b.y + (t.y - b.y) * 0.07];
    };
    const still = driftStep(balloons, spots, -1, 0, size);
    expect(still.slice(0, 3).map((b) => [b.x, b.y, b.scale])).toEqual(balloons.slice(0, 3).map((b, i) => [...toward(b, i), 1]));
    expect([still[3].x, still[3].y]).toEqual([10, 360]);
    // The first hovered: it grows (18 % of the way to 1.18, its wobble 0 at
    // t = 0); the second, 50 px from it, is pushed 34 px further right, of
    // which it moves 7 %; the third, far away, only wanders.
    const step = driftStep(balloons, spots, 0, 0, size);
    expect(step[0].base).toBeCloseTo(1 + 0.18 * 0.18, 10);
    expect(step[0].scale).toBeCloseTo(step[0].base, 10);
    expect(step[1].x).toBeCloseTo(toward(balloons[1], 1)[0] + (DRIFT.near - 50) * DRIFT.push * DRIFT.follow, 10);
    expect(step[1].y).toBeCloseTo(toward(balloons[1], 1)[1], 10);
    expect(step[1].base).toBe(1);
    expect([step[2].x, step[2].y, step[2].scale]).toEqual([...toward(balloons[2], 2), 1]);
    // Left alone again, the grown one shrinks back.
    const after = driftStep(step, spots, -1, 0, size);
    expect(after[0].base).toBeCloseTo(step[0].base + (1 - step[0].base) * 0.18, 10);
  });

  it('shows the string dots one stage apart before the balloon, new balloons slower than ones seen before', () => {
    const cases = [
      [0, false, { dots: [0, 260, 520], balloon: 780, fade: 420 }],
      [1, false, { dots: [280, 540, 800], balloon: 1060, fade: 420 }],
      [0, true, { dots: [0, 55, 110], balloon: 165, fade: 100 }],
      [2, true, { dots: [140, 195, 250], balloon: 305, fade: 100 }]
    ];
    for (const [k, seen, want] of cases) expect(appearTimes(k, seen)).toEqual(want);
  });

  it('hangs three dots on a curve bent 28 px left of the line from the quib to the balloon', () => {
    const s = balloonString({ x: 0, y: 0 }, { x: 100, y: 40 });
    expect(s.control).toEqual({ x: 22, y: 20 });
    const on = (u) => ({ x: 2 * (1 - u) * u * 22 + u * u * 100, y: 2 * (1 - u) * u * 20 + u * u * 40 });
    expect(s.dots).toEqual([on(0.25), on(0.5), on(0.75)]);
  });
});
