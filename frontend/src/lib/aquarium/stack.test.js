import { describe, it, expect } from 'vitest';
import { rowEntry, rowKind, ROW_SPRING, withHistory, stackRows } from './stack.js';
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
      { args: { kind: 'history', rank: 2 }, name: 'aq-row-in', delay: 72, vars: { '--aq-dy': '6px', '--aq-s': '1', '--aq-o': '0' } },
      { args: { kind: 'history', rank: 0, towards: -1 }, name: 'aq-row-in', delay: 0, vars: { '--aq-dy': '-6px', '--aq-s': '1', '--aq-o': '0' } },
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

  it('history and note rows come in as such even when they were there as the stack opened', () => {
    expect(rowKind({ index: 0, restoredBelow: 5, role: 'user', history: 0 })).toBe('history');
    expect(rowKind({ index: 4, restoredBelow: 5, role: 'assistant', group: 'n1' })).toBe('other');
    // A rank of a message that is not history is no rank.
    expect(rowKind({ index: 6, restoredBelow: 5, role: 'assistant', history: null })).toBe('landing');
  });
});

describe('a reply to a note', () => {
  const thread = (roles) => roles.split('').map((r, i) => ({ role: r === 'u' ? 'user' : 'assistant', content: `m${i}` }));
  const marks = (list) => list.map((m) => (m.hidden ? '-' : m.history));

  it('shows the thread up to its last user message, as much as fits with the beats into eight rows, oldest ranked highest', () => {
    const table = [
      // roles of the thread, beats, ranks (or - for hidden)
      { roles: 'uauau', beats: 2, want: [4, 3, 2, 1, 0] },
      { roles: 'uauaa', beats: 2, want: [2, 1, 0, '-', '-'] },
      { roles: 'uauauaua', beats: 3, want: ['-', '-', 4, 3, 2, 1, 0, '-'] },
      { roles: 'aa', beats: 1, want: ['-', '-'] },
      { roles: 'ua', beats: 8, want: ['-', '-'] },
      { roles: '', beats: 2, want: [] }
    ];
    for (const { roles, beats, want } of table) expect(marks(withHistory(thread(roles), beats)), roles).toEqual(want);
  });

  it('leaves the thread itself untouched and clears marks of an earlier reply', () => {
    const before = thread('ua');
    const once = withHistory(before, 1);
    expect(before.every((m) => !('history' in m) && !('hidden' in m))).toBe(true);
    const again = withHistory([...once, { role: 'user', content: 'x' }], 8);
    expect(marks(again)).toEqual(['-', '-', '-']);
    expect(again.map((m) => m.content)).toEqual(['m0', 'm1', 'x']);
  });
});

describe('the stack\'s rows', () => {
  const m = (role, content, extra = {}) => ({ role, content, ...extra });

  it('withhold the reply being written and show the pending row with its running tool', () => {
    const messages = [m('user', 'hi'), m('assistant', '', { tools: [{ id: '1', name: 'search_memory', status: 'done' }, { id: '2', name: 'web_search', status: 'running' }] })];
    const rows = stackRows(messages, { sending: true, pending: true });
    expect(rows.map((r) => [r.key, r.position])).toEqual([['m0', 0], ['pending', 1]]);
    expect(rows[1].label).toBe('Searching the web');
    // Before the pending row is due only the question shows.
    expect(stackRows(messages, { sending: true }).map((r) => r.key)).toEqual(['m0']);
    // Done, the reply shows with its steps even without text; an empty
    // reply without tools shows nothing.
    expect(stackRows(messages).map((r) => r.key)).toEqual(['m0', 'm1']);
    expect(stackRows([m('user', 'hi'), m('assistant', '')]).map((r) => r.key)).toEqual(['m0']);
  });

  it('keep the last eight shown messages, skipping hidden ones, and a finished beat while the next is written', () => {
    const long = Array.from({ length: 12 }, (_, i) => m(i % 2 ? 'assistant' : 'user', `t${i}`, i === 11 ? { hidden: true } : {}));
    expect(stackRows(long).map((r) => r.index)).toEqual([3, 4, 5, 6, 7, 8, 9, 10]);
    const beat = [m('user', 'q'), m('assistant', 'first beat'), m('assistant', '')];
    expect(stackRows(beat, { sending: true, pending: true }).map((r) => r.key)).toEqual(['m0', 'm1', 'pending']);
  });
});
