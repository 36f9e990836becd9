import { describe, it, expect } from 'vitest';
import { rowEntry, rowKind, ROW_SPRING } from './stack.js';
import { springEasing, stepResponse, settleTime } from './springs.js';

const curveOf = (animation, name) => {
  const part = animation.split(/,\s*(?=aq-)/).find((p) => p.startsWith(name));
  const m = /^(\S+) (\d+)ms (linear\([^)]*\)) (\d+)ms both$/.exec(part ?? '');
  return m && { duration: Number(m[2]), curve: m[3], delay: Number(m[4]) };
};
const points = (curve) => curve.slice(7, -1).split(', ').map(Number);

describe('stack rows', () => {
  it('come in on the row spring turned into a CSS curve, each kind from its own place', () => {
    const e = springEasing(ROW_SPRING);
    const table = [
      { args: { kind: 'other', distance: 40 }, name: 'aq-row-in', delay: 0, vars: { '--aq-dy': '40px', '--aq-s': '0.94', '--aq-o': '0.4' } },
      { args: { kind: 'other', distance: 25, towards: -1 }, name: 'aq-row-in', delay: 0, vars: { '--aq-dy': '-25px', '--aq-s': '0.94', '--aq-o': '0.4' } },
      { args: { kind: 'restored', position: 3, stackHeight: 200 }, name: 'aq-row-in', delay: 108, vars: { '--aq-dy': '212px', '--aq-s': '0.96', '--aq-o': '1' } },
      { args: { kind: 'landing' }, name: 'aq-row-grow', delay: 0, vars: { '--aq-origin': 'bottom left' } },
      { args: { kind: 'landing', towards: -1 }, name: 'aq-row-grow', delay: 0, vars: { '--aq-origin': 'top left' } }
    ];
    for (const { args, name, delay, vars } of table) {
      const r = rowEntry(args);
      const run = curveOf(r.animation, name);
      expect(run, JSON.stringify(args)).toEqual({ duration: e.duration, curve: e.curve, delay });
      expect(r.vars).toEqual(vars);
    }
    // The curve is the spring's: it settles in about as long as the spring
    // takes and overshoots 1 on the way, as a bouncy spring does.
    expect(e.duration).toBe(Math.round(settleTime(ROW_SPRING) * 1000));
    expect(Math.max(...points(e.curve))).toBeGreaterThan(1);
  });

  it('a landing reply fades in twice as fast as it grows, and never past full opacity', () => {
    const r = rowEntry({ kind: 'landing' });
    const grow = points(curveOf(r.animation, 'aq-row-grow').curve);
    const appear = points(curveOf(r.animation, 'aq-row-appear').curve);
    expect(appear.length).toBe(grow.length);
    const settle = settleTime(ROW_SPRING);
    const n = grow.length - 1;
    for (let i = 1; i < n; i++) {
      expect(appear[i]).toBeCloseTo(Math.min(1, 2 * stepResponse(ROW_SPRING, (settle * i) / n)), 3);
      expect(appear[i]).toBeLessThanOrEqual(1);
    }
    expect(appear.at(-1)).toBe(1);
  });

  it('with reduced motion a row only fades, briefly, whatever its kind', () => {
    for (const kind of ['other', 'restored', 'landing']) {
      expect(rowEntry({ kind, distance: 30, reduced: true })).toEqual({ animation: 'aq-row-fade 160ms linear both', vars: {} });
    }
  });

  it('rows there when the stack opened are restored; later replies land and the user\'s own come in from the drop', () => {
    expect([0, 1, 2, 3].map((index) => rowKind({ index, restoredBelow: 2, role: index % 2 ? 'assistant' : 'user' }))).toEqual(['restored', 'restored', 'other', 'landing']);
  });
});
