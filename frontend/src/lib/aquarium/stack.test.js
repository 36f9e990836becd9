import { describe, it, expect } from 'vitest';
import { rowEntry, rowKind, ROW_SPRING, withHistory, stackRows, rowSink, sinkMs, rowRise, rowExit, landingScale, stackMaxHeight, stackBox, stackHits, dragShare, normaliseSuggestions } from './stack.js';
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


  it('with reduced motion a row only fades, briefly, whatever its kind', () => {
    for (const kind of ['other', 'restored', 'landing']) {
      expect(rowEntry({ kind, distance: 30, reduced: true })).toEqual({ animation: 'aq-row-fade 160ms linear both', vars: {} });
    }
  });

  it('bubbles brought back on opening are restored; later replies land and the user\'s own come in from the drop', () => {
    const rows = [
      { role: 'user', restored: true },
      { role: 'assistant', restored: true },
      { role: 'user' },
      { role: 'assistant' }
    ];
    expect(rows.map(rowKind)).toEqual(['restored', 'restored', 'other', 'landing']);
  });

  it('history and note rows come in as such even when they were brought back', () => {
    expect(rowKind({ role: 'user', restored: true, history: 0 })).toBe('history');
    expect(rowKind({ role: 'assistant', restored: true, group: 'n1' })).toBe('other');
    // A rank of a message that is not history is no rank.
    expect(rowKind({ role: 'assistant', history: null })).toBe('landing');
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
  const m = (role, text, extra = {}) => ({ role, text, ...extra });

  it('show the beat being written as its own pending row, with its running tool, until its text comes into that row', () => {
    const tools = [{ id: '1', name: 'search_memory', status: 'done' }, { id: '2', name: 'web_search', status: 'running' }];
    const messages = [m('user', 'hi'), m('assistant', '', { tools })];
    const rows = stackRows(messages, { sending: true, pending: true });
    expect(rows).toEqual([
      { key: '0:0', role: 'user', index: 0, message: messages[0], position: 0 },
      { key: '0:1:pending', role: 'assistant', index: 1, message: messages[1], pending: true, label: 'Searching the web', position: 1 }
    ]);
    // Before the pending row is due only the question shows.
    expect(stackRows(messages, { sending: true }).map((r) => r.key)).toEqual(['0:0']);
    // The first text fills the same bubble, its row no longer pending.
    const said = [messages[0], m('assistant', 'Found it', { tools })];
    expect(stackRows(said, { sending: true, pending: true }).map((r) => [r.key, r.pending === true])).toEqual([['0:0', false], ['0:1', false]]);
    // Done, the reply shows with its steps even without text; an empty
    // reply without tools shows nothing.
    expect(stackRows(messages, { epoch: 3 }).map((r) => r.key)).toEqual(['3:0', '3:1']);
    expect(stackRows([m('user', 'hi'), m('assistant', '')]).map((r) => r.key)).toEqual(['0:0']);
  });

  it('keep the last eight shown messages, skipping hidden ones, and a finished beat while the next is written', () => {
    const long = Array.from({ length: 12 }, (_, i) => m(i % 2 ? 'assistant' : 'user', `t${i}`, i === 11 ? { hidden: true } : {}));
    expect(stackRows(long).map((r) => r.index)).toEqual([3, 4, 5, 6, 7, 8, 9, 10]);
    // The next beat's row carries the tool the finished one started.
    const beat = [m('user', 'q'), m('assistant', 'first beat', { tools: [{ id: '1', name: 'web_search', status: 'running' }] }), m('assistant', '')];
    expect(stackRows(beat, { sending: true, pending: true }).map((r) => [r.key, r.pending === true, r.label ?? null])).toEqual([
      ['0:0', false, null],
      ['0:1', false, null],
      ['0:2:pending', true, 'Searching the web']
    ]);
    // It comes after the last eight rows, as the rows of a reply are counted once it has text.
    const many = [...long.slice(0, 11), m('user', 'q'), m('assistant', '')];
    expect(stackRows(many, { sending: true, pending: true }).map((r) => r.key)).toEqual(['0:4', '0:5', '0:6', '0:7', '0:8', '0:9', '0:10', '0:11', '0:12:pending']);
  });

  it('give a reply another window writes a pending row of its own once due', () => {
    const messages = [m('user', 'q')];
    expect(stackRows(messages, { sending: true, elsewhere: true, pending: true }).map((r) => [r.key, r.index, r.pending === true])).toEqual([
      ['0:0', 0, false],
      ['pending', 1, true]
    ]);
    expect(stackRows(messages, { sending: true, elsewhere: true }).map((r) => r.key)).toEqual(['0:0']);
  });
});

describe('rows leaving', () => {
  it('sink towards the drop newest first, by their distance (at least 12 px), and stay there', () => {
    const table = [
      { args: { order: 0, distance: 80 }, want: { animation: 'aq-row-sink 340ms cubic-bezier(0.32, 0, 0.67, 0) 0ms forwards', dy: '80px' } },
      { args: { order: 3, distance: 5 }, want: { animation: 'aq-row-sink 340ms cubic-bezier(0.32, 0, 0.67, 0) 96ms forwards', dy: '12px' } },
      { args: { order: 1, distance: 30, towards: -1 }, want: { animation: 'aq-row-sink 340ms cubic-bezier(0.32, 0, 0.67, 0) 32ms forwards', dy: '-30px' } }
    ];
    for (const { args, want } of table) {
      const r = rowSink(args);
      expect(r.animation).toBe(want.animation);
      expect(r.vars).toEqual({ '--aq-dy': want.dy, '--aq-s': '0.94', '--aq-o': '0.4' });
    }
    // With reduced motion only the fade is left.
    expect(rowSink({ order: 2, distance: 50, reduced: true })).toEqual({ animation: 'aq-row-sink 160ms linear 64ms forwards', vars: { '--aq-dy': '0px', '--aq-s': '1', '--aq-o': '0.4' } });
    // The whole sink lasts until its oldest row has arrived.
    expect([sinkMs(1), sinkMs(4), sinkMs(0), sinkMs(3, true)]).toEqual([340, 436, 340, 224]);
  });

  it('rise from past the stack on the row spring, 90 ms and then 28 ms per row later', () => {
    const e = springEasing(ROW_SPRING);
    expect(rowRise({ position: 2, stackHeight: 150 })).toEqual({
      animation: `aq-row-in ${e.duration}ms ${e.curve} 146ms both`,
      vars: { '--aq-dy': '162px', '--aq-s': '0.96', '--aq-o': '0.4' }
    });
  });

  it('leave an open stack fading, drifting 10 px away from the drop, shrinking and blurring, 45 ms later per position up to six', () => {
    const x = rowExit({ position: 9 });
    expect([x.duration, x.delay]).toEqual([520, 270]);
    expect(rowExit({ position: 2 }).delay).toBe(90);
    // Smoothstep: slow at both ends, half way at the middle.
    expect([x.easing(0), x.easing(0.5), x.easing(1)]).toEqual([0, 0.5, 1]);
    expect(x.easing(0.1)).toBeLessThan(0.1);
    expect(x.css(1, 0)).toBe('opacity: 1.000; translate: 0 0.00px; scale: 1.0000; filter: blur(0.00px)');
    expect(x.css(0, 1)).toBe('opacity: 0.000; translate: 0 -10.00px; scale: 0.9500; filter: blur(12.00px)');
    expect(rowExit({ towards: -1 }).css(0, 1)).toContain('translate: 0 10.00px');
    // Rows of a sinking or parked stack, and the pending row, go at once.
    expect(rowExit({ position: 1, none: true })).toEqual({ duration: 0 });
    expect(rowExit({ reduced: true }).duration).toBe(160);
  });
});

describe('a landing reply', () => {
  it('grows with its spring but never closer than 6 px to the row before it', () => {
    const table = [
      // nothing before it: the spring's scale
      { args: { value: 0.5, height: 100, near: 500, before: null }, want: 0.5 },
      // plenty of room
      { args: { value: 0.5, height: 100, near: 500, before: 300 }, want: 0.5 },
      // the row before still where the reply's top would be: held at the room left
      { args: { value: 0.9, height: 100, near: 500, before: 446 }, want: 0.48 },
      { args: { value: 1.002, height: 100, near: 500, before: 394 }, want: 1 },
      // the row before overlapping already: nothing drawn, never below 0
      { args: { value: 0.7, height: 100, near: 500, before: 498 }, want: 0 },
      // growing down from a drop above: the row before lies below
      { args: { value: 0.9, height: 50, near: 100, before: 136, towards: -1 }, want: 0.6 }
    ];
    for (const { args, want } of table) expect(landingScale(args), JSON.stringify(args)).toBeCloseTo(want, 9);
  });
});

describe('the stack\'s height', () => {
  it('is a share of the screen within the room between the drop and the screen\'s far side', () => {
    const table = [
      { args: { grows: 'up', edge: 700, screenHeight: 900 }, want: 328 },
      { args: { grows: 'up', edge: 200, screenHeight: 900, menuBar: 30 }, want: 176 },
      { args: { grows: 'up', edge: 60, screenHeight: 900, menuBar: 30 }, want: 108 },
      { args: { grows: 'down', edge: 100, screenHeight: 900, share: 0.99 }, want: 793 },
      { args: { grows: 'down', edge: 500, screenHeight: 900, share: 0.85 }, want: 402 },
      { args: { grows: 'down', edge: 100, screenHeight: 1000, share: 0.01 }, want: 178 }
    ];
    for (const { args, want } of table) expect(stackMaxHeight(args), JSON.stringify(args)).toBeCloseTo(want, 9);
  });
});

describe('the stack hanging off the drop', () => {
  const screen = { width: 1000, height: 720, menuBar: 0 };
  const column = { x: 322, w: 356 };

  it('is the open column 18 px wider each side, placed from the drop\'s edge, its height capped from the layout\'s edge', () => {
    const table = [
      // Growing up from an edge at 650 (the drop drawn 4 px below its layout's 646): bottom on the edge.
      { args: { grows: 'up', column, edge: 650, layoutEdge: 646, screen }, want: { up: true, x: 304, w: 392, near: 650, bottom: 70, max: 268 } },
      // Growing down from 70, moved 5 px sideways with the drop.
      { args: { grows: 'down', column, edge: 70, dx: 5, screen }, want: { up: false, x: 309, w: 392, near: 70, top: 70, max: 268 } },
      // Little room below: the cap is the room, never under 80 (+ 28).
      { args: { grows: 'down', column, edge: 650, screen }, want: { up: false, x: 304, w: 392, near: 650, top: 650, max: 108 } },
      // A menu bar takes from the room above; a larger share gives more.
      { args: { grows: 'up', column, edge: 300, screen: { ...screen, menuBar: 30 }, share: 0.85 }, want: { up: true, x: 304, w: 392, near: 300, bottom: 420, max: 276 } }
    ];
    for (const { args, want } of table) expect(stackBox(args), JSON.stringify(args)).toEqual(want);
  });

  it('is resized by its handle to the pointer\'s distance from the drop less its ends, as a share of the screen within 0.15 and 0.85', () => {
    const table = [
      // growing up from 650 on a 1000 px screen: 650 − 272 − 28 = 350
      { args: { grows: 'up', near: 650, y: 272 }, want: 0.35 },
      // growing down from 70: 498 − 70 − 28 = 400
      { args: { grows: 'down', near: 70, y: 498 }, want: 0.4 },
      // past the screen's top, or back over the drop: held at the bounds
      { args: { grows: 'up', near: 650, y: -400 }, want: 0.85 },
      { args: { grows: 'down', near: 70, y: 1400 }, want: 0.85 },
      { args: { grows: 'up', near: 650, y: 700 }, want: 0.15 },
      { args: { grows: 'down', near: 70, y: 120 }, want: 0.15 }
    ];
    for (const { args, want } of table) expect(dragShare({ ...args, screenHeight: 1000 }), JSON.stringify(args)).toBeCloseTo(want, 9);
    // Nothing to measure against keeps the default.
    expect(dragShare({ grows: 'up', near: 650, y: 300, screenHeight: 0 })).toBeCloseTo(1 / 3, 9);
  });

  it('takes the mouse on its rows cut to its height, or as a whole less its side insets while it scrolls', () => {
    const box = { x: 304, y: 400, w: 392, h: 200 };
    const rows = [
      { x: 332, y: 380, w: 200, h: 30 }, // reaches past the far end: cut
      { x: 400, y: 440, w: 268, h: 60 },
      { x: 332, y: 599.5, w: 120, h: 40 }, // half a pixel left inside: dropped
      { x: 332, y: 300, w: 120, h: 40 } // wholly outside
    ];
    expect(stackHits({ box, rows })).toEqual([
      { x: 332, y: 400, w: 200, h: 10 },
      { x: 400, y: 440, w: 268, h: 60 }
    ]);
    expect(stackHits({ box, rows, scrolls: true })).toEqual([{ x: 332, y: 400, w: 336, h: 200 }]);
    expect(stackHits({ box: { ...box, h: 0 }, rows })).toEqual([]);
  });
});

describe('suggestions', () => {
  it('keep two entries with a prompt, each prompt once, labelled by their label or the prompt', () => {
    expect(normaliseSuggestions([
      { label: 'Blank', prompt: '   ' },
      { label: ' Catch up ', prompt: ' Catch me up. ' },
      { label: 'Again', prompt: 'Catch me up.' },
      { label: '  ', prompt: 'What is left?' },
      { label: 'Third', prompt: 'Anything else?' }
    ])).toEqual([{ label: 'Catch up', prompt: 'Catch me up.' }, { label: 'What is left?', prompt: 'What is left?' }]);
    expect(normaliseSuggestions(null)).toEqual([]);
    expect(normaliseSuggestions([null, { prompt: 5 }])).toEqual([]);
  });

  it('show as the one row of an empty conversation, never beside messages or a reply on its way', () => {
    const chips = [{ label: 'a', prompt: 'b' }];
    expect(stackRows([], { suggestions: chips }).map((r) => r.key)).toEqual(['suggestions']);
    expect(stackRows([{ role: 'user', text: 'q' }], { suggestions: chips }).map((r) => r.key)).toEqual(['0:0']);
    expect(stackRows([], { suggestions: chips, sending: true, elsewhere: true, pending: true }).map((r) => r.key)).toEqual(['pending']);
    expect(stackRows([], { suggestions: chips, sending: true, pending: true }).map((r) => r.key)).toEqual([]);
  });
});
