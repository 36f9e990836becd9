import { describe, it, expect } from 'vitest';
import { field, newGame, stroke, step, hits, obstacle, asksForGame, initials, boardRows, entriesOf, rankOf, blades, RADIUS, STROKE } from './flappy.js';

describe('flappy quib', () => {
  const f = field(400, 500);

  it('lays the field out at least 260 × 320 and starts the quib at 46 % of the height', () => {
    expect(field(200, 100)).toMatchObject({ width: 260, height: 320 });
    expect(f.startY).toBeCloseTo(230);
    expect(f.quibX).toBe(96);
  });

  it('a stroke starts a run and swims up; gravity brings the quib down to the ground', () => {
    let s = stroke(newGame(f), f);
    expect(s).toMatchObject({ phase: 'running', vy: STROKE, kick: 1, score: 0 });
    s = step(s, f, 33, () => 0.5);
    expect(s.y).toBeLessThan(f.startY);
    let frames = 0;
    while (s.phase === 'running' && frames < 1000) {
      s = step(s, f, 33, () => 0.5);
      frames += 1;
    }
    expect(s.phase).toBe('over');
    expect(s.y + RADIUS).toBeGreaterThan(f.height - 19 - 30);
  });

  it('frame steps are clamped to 33 ms', () => {
    const s = stroke(newGame(f), f);
    expect(step(s, f, 5000, () => 0.5).y).toBeCloseTo(step(s, f, 33, () => 0.5).y);
    expect(step(s, f, -10, () => 0.5).y).toBe(s.y);
  });

  it('passing a gap scores once; touching a blade ends the run', () => {
    const o = { ...obstacle(f, () => 0.5), x: f.quibX - RADIUS - 60, scored: false };
    let s = { ...stroke(newGame(f), f), y: o.gapY, vy: 0, obstacles: [o], spawnIn: 99 };
    s = step(s, f, 10, () => 0.5);
    expect(s.score).toBe(1);
    s = step({ ...s, vy: 0, y: o.gapY }, f, 10, () => 0.5);
    expect(s.score).toBe(1);
    const blade = { ...o, x: f.quibX - 10, scored: false };
    expect(hits({ ...s, y: blade.gapY - blade.gapH / 2 + 5, obstacles: [blade] }, f)).toBe(true);
    expect(hits({ ...s, y: blade.gapY, obstacles: [blade] }, f)).toBe(false);
  });

  it('knows the phrases that ask for the game', () => {
    const cases = [
      ["I'm so bored", true],
      ['i am really bored!', true],
      ["let's play a game", true],
      ['can we start the game', true],
      ['open flappy quib', true],
      ['Flappy Quib?', true],
      ['the board meeting is boring', false],
      ['play some music while I work', false],
      ['what games did I play yesterday', false]
    ];
    for (const [text, want] of cases) expect(asksForGame(text), text).toBe(want);
  });

  it('plays under the initials of the user, and "?" without a name', () => {
    expect(initials('Ada Lovelace')).toBe('AL');
    expect(initials('Tarnwick User')).toBe('?');
    expect(initials('')).toBe('?');
  });
});

describe('flappy quib board and seagrass', () => {
  it('shows the first five entries, the first three marked, and the player\'s own row only where rank, name and score agree', () => {
    const entries = [
      { name: 'AA', score: 30 },
      { name: 'TW', score: 20 },
      { name: 'BB', score: 12 },
      { name: 'TW', score: 9 },
      { name: 'CC', score: 5 },
      { name: 'DD', score: 1 }
    ];
    expect(boardRows(entries, { rank: 4, name: 'TW', score: 9 })).toEqual([
      { position: 1, name: 'AA', score: 30, top: true, own: false },
      { position: 2, name: 'TW', score: 20, top: true, own: false },
      { position: 3, name: 'BB', score: 12, top: true, own: false },
      { position: 4, name: 'TW', score: 9, top: false, own: true },
      { position: 5, name: 'CC', score: 5, top: false, own: false }
    ]);
    expect(boardRows(entries, { rank: 2, name: 'TW', score: 9 }).some((r) => r.own)).toBe(false);
    expect(boardRows(undefined)).toEqual([]);
    expect(entriesOf({ rank: 1 })).toEqual([]);
    expect(rankOf({ rank: 3 })).toBe(3);
    expect(rankOf({ rank: '3' })).toBe(null);
  });

  it('gives each obstacle fifteen blades that are the same for the same seed', () => {
    const f = field(300, 400);
    const o = obstacle(f, () => 0.5);
    expect(o.blades).toHaveLength(15);
    expect(o.blades).toEqual(blades(o.seed));
    expect(blades(7)).not.toEqual(blades(8));
    for (const b of o.blades) {
      expect(b.offset).toBeGreaterThanOrEqual(0);
      expect(b.offset).toBeLessThan(1);
      expect(b.height).toBeGreaterThanOrEqual(0.7);
      expect(b.height).toBeLessThanOrEqual(1);
    }
    expect(initials('Ada')).toBe('AD');
    expect(initials('Ada King Lovelace')).toBe('AL');
  });
});
