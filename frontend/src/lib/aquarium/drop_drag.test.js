import { describe, it, expect } from 'vitest';
import { createDropDrag, dragSpring, stackWayWhileDragged, DRAG_SLOP } from './drop_drag.js';
import { SPRING } from './springs.js';
import { dockPoint } from './dock.js';

const screen = { width: 1000, height: 720, notch: null, menuBar: 0 };
const top = { kind: 'edge', side: 'top', at: 500 };

// A page that keeps its state and what it was told, in order.
function harness(state = {}) {
  const told = [];
  const s = { dock: top, open: false, frameTop: 0, openGrows: null, stackBox: null, sizing: null, pull: 0, share: 1 / 3, ...state };
  const host = { setCapture: (on) => told.push(['capture', on]) };
  const page = {
    dock: () => s.dock,
    setDock: (d) => (s.dock = d),
    screen: () => screen,
    open: () => s.open,
    frameTop: () => s.frameTop,
    openGrows: () => s.openGrows,
    stackBox: () => s.stackBox,
    next: (spec) => told.push(['spring', spec]),
    started: () => told.push(['started']),
    setPull: (p) => (s.pull = p),
    ended: () => told.push(['ended']),
    sizing: () => s.sizing,
    setSizing: (v) => (s.sizing = v),
    setShare: (v) => (s.share = v),
    host: () => host,
    click: () => told.push(['click']),
    saveDock: () => told.push(['save']),
    record: (name, props) => told.push(['record', name, props]),
    focusField: () => told.push(['focus']),
    released: () => told.push(['released'])
  };
  return { drag: createDropDrag(page), s, told };
}
const press = (x, y, extra = {}) => ({ button: 0, clientX: x, clientY: y, ...extra });
const names = (told) => told.map((t) => t[0]);

describe('a press on the drop', () => {
  it('that does not move is a click, and one on a quick button is left to the button', () => {
    const a = harness();
    a.drag.down(press(500, 15));
    a.drag.move(press(500 + DRAG_SLOP - 1, 15));
    expect(a.drag.pressed()).toBe(true);
    a.drag.release();
    expect(names(a.told)).toEqual(['capture', 'released', 'capture', 'click']);
    expect(a.drag.pressed()).toBe(false);
    expect(a.s.dock).toBe(top);

    const b = harness();
    b.drag.down(press(500, 15), true);
    b.drag.release();
    expect(names(b.told)).not.toContain('click');
  });

  it('only with the main button', () => {
    const { drag, told } = harness();
    drag.down(press(500, 15, { button: 2 }));
    expect(drag.pressed()).toBe(false);
    expect(told).toEqual([]);
  });

  it('that moves drags the drop to the dock under the pointer, saved and recorded on release', () => {
    const { drag, s, told } = harness();
    drag.down(press(500, 15));
    for (let i = 1; i <= 12; i++) drag.move(press(500 - (470 * i) / 12, 15 + (25 * i) / 12));
    expect(told.filter((t) => t[0] === 'started')).toHaveLength(1);
    expect(s.dock).toEqual({ kind: 'corner', corner: 'tl' });
    drag.release();
    expect(told.slice(-6)).toEqual([
      ['released'],
      ['capture', false],
      ['spring', SPRING.kind],
      ['ended'],
      ['save'],
      ['record', 'panel_position_dragged', { position: 'corner-tl', from: 'rest' }]
    ]);
    expect(names(told)).not.toContain('click');
  });

  it('keeps the drop inside the screen however far the pointer goes, and an open drop keeps the keyboard in its field', () => {
    const { drag, s, told } = harness({ open: true, openGrows: 'up' });
    drag.down(press(500, 15));
    drag.move(press(5000, 5000));
    expect(s.dock).toMatchObject({ kind: 'corner', corner: 'br' });
    drag.release();
    expect(told.at(-1)).toEqual(['focus']);
    expect(told.find((t) => t[0] === 'record')[2].from).toBe('open');
  });

  it('ends where the host saw the pointer go up when the page heard no last move', () => {
    const { drag, s } = harness();
    drag.down(press(500, 15));
    drag.move(press(480, 30));
    drag.hostRelease({ x: 30, y: 40 });
    expect(s.dock).toEqual({ kind: 'corner', corner: 'tl' });
    expect(drag.pressed()).toBe(false);
  });

  it('stretches a docked drop out of its wall and lets a free one go without pull', () => {
    const { drag, s } = harness();
    const at = dockPoint(top, screen);
    drag.down(press(at.x, at.y));
    drag.move(press(at.x, at.y + 30));
    expect(s.dock.kind).toBe('edge');
    expect(s.pull).toBeGreaterThan(0);
    drag.move(press(at.x, 400));
    expect(s.dock.kind).toBe('free');
    expect(s.pull).toBe(0);
  });
});

describe('the spring of a dragged drop', () => {
  it.each([
    ['free', 'free', SPRING.dragFree],
    ['edge', 'free', SPRING.toFree],
    ['free', 'edge', SPRING.kind],
    ['edge', 'corner', SPRING.kind],
    ['edge', 'edge', SPRING.dragSame]
  ])('from %s to %s', (from, to, want) => {
    expect(dragSpring(from, to)).toBe(want);
  });
});

describe('the way the stack grows while dragged', () => {
  it.each([
    ['an open stack keeps its way', { openGrows: 'up', top: 10 }, 'up'],
    ['near the top of the screen it grows down', { openGrows: null, top: 150 }, 'down'],
    ['lower down it grows up', { openGrows: null, top: 300 }, 'up'],
    ['a tall menu bar moves the line down', { openGrows: null, top: 250, screen: { ...screen, menuBar: 80 } }, 'down']
  ])('%s', (_, args, want) => {
    expect(stackWayWhileDragged({ screen, ...args })).toBe(want);
  });
});

describe("the stack's handle", () => {
  const box = { up: true, near: 600 };
  it('sets the share from the pointer while pressed, and saves it once on release', () => {
    const { drag, s, told } = harness({ stackBox: box });
    const e = { button: 0, pointerId: 7, clientY: 0, preventDefault: () => told.push(['prevent']), stopPropagation: () => {}, currentTarget: { setPointerCapture: (id) => told.push(['pointer', id]) } };
    drag.sizeMove({ clientY: 100 });
    expect(s.share).toBe(1 / 3);
    drag.sizeDown(e);
    expect(s.sizing).toEqual({ pointer: 7 });
    drag.sizeMove({ clientY: 200 });
    const share = s.share;
    expect(share).not.toBe(1 / 3);
    drag.sizeMove({ clientY: 100 });
    expect(s.share).toBeGreaterThan(share);
    drag.release();
    drag.release();
    expect(s.sizing).toBeNull();
    expect(told.filter((t) => t[0] === 'save')).toHaveLength(1);
    expect(told).toContainEqual(['pointer', 7]);
  });

  it('without a stack drawn takes no press', () => {
    const { drag, s } = harness();
    drag.sizeDown({ button: 0, pointerId: 1, preventDefault: () => {}, stopPropagation: () => {}, currentTarget: {} });
    expect(s.sizing).toBeNull();
  });
});
