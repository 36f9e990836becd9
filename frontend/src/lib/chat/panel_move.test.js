import { describe, it, expect } from 'vitest';
import { createHeaderDrag } from './panel_move.js';
import { createGripDrag } from './panel_resize.js';

// A pointer event on the header or the grip, as the page gets it.
function pointer(type, x, y, extra = {}) {
  const captured = [];
  return {
    type,
    button: 0,
    pointerId: 1,
    screenX: x,
    screenY: y,
    target: { closest: () => null },
    currentTarget: { setPointerCapture: (id) => captured.push(id) },
    preventDefault() {},
    stopPropagation() {},
    captured,
    ...extra
  };
}

describe('moving the panel by its header', () => {
  it('starts a move past 10 px, sends the newest place once a frame, and docks where it is let go', async () => {
    const told = [];
    const docked = [];
    let dragging = false;
    const frames = [];
    const drag = createHeaderDrag({
      tell: (name, args) => told.push(args ? [name, args] : [name]),
      call: async (name) => (name === 'dragEnd' ? 'left' : null),
      setDragging: (v) => (dragging = v),
      isDragging: () => dragging,
      onDragged: (p) => docked.push(p),
      frame: (f) => frames.push(f),
      cancelFrame: () => {}
    });
    const press = pointer('pointerdown', 100, 100);
    drag.down(press);
    expect(press.captured).toEqual([1]);
    drag.move(pointer('pointermove', 106, 106));
    expect([dragging, told]).toEqual([false, []]);
    drag.move(pointer('pointermove', 110, 108));
    expect([dragging, told]).toEqual([true, [['dragStart']]]);
    drag.move(pointer('pointermove', 200, 150));
    drag.move(pointer('pointermove', 220, 160));
    expect(frames.length).toBe(1);
    frames[0]();
    expect(told[1]).toEqual(['dragFrame', { x: 145, yFromTop: 143, w: 150, h: 34 }]);
    await drag.up(pointer('pointerup', 220, 160));
    expect([dragging, docked]).toEqual([false, ['left']]);
  });

  it('leaves a press on a button, a release of another pointer and a cancelled move alone', async () => {
    const told = [];
    let dragging = false;
    const drag = createHeaderDrag({
      tell: (name) => told.push(name),
      call: async () => 'top',
      setDragging: (v) => (dragging = v),
      isDragging: () => dragging,
      onDragged: () => told.push('docked'),
      frame: () => 1,
      cancelFrame: () => {}
    });
    drag.down(pointer('pointerdown', 0, 0, { target: { closest: () => ({}) } }));
    drag.move(pointer('pointermove', 50, 50));
    expect(told).toEqual([]);
    drag.down(pointer('pointerdown', 0, 0));
    drag.move(pointer('pointermove', 50, 50));
    await drag.up(pointer('pointerup', 50, 50, { pointerId: 2 }));
    expect([dragging, told]).toEqual([true, ['dragStart']]);
    // A move ended by a cancel docks the panel but is no chosen place.
    await drag.up(pointer('pointercancel', 50, 50));
    expect([dragging, told]).toEqual([false, ['dragStart']]);
    drag.down(pointer('pointerdown', 0, 0));
    drag.move(pointer('pointermove', 50, 50));
    drag.cancel();
    await drag.up(pointer('pointerup', 50, 50));
    expect([dragging, told]).toEqual([false, ['dragStart', 'dragStart']]);
  });
});

describe('resizing the panel by its grip', () => {
  it('asks for the size the drag reaches from the size at the press and commits the last', async () => {
    const sent = [];
    let resizing = false;
    const grip = createGripDrag({
      send: async (size) => sent.push(size),
      position: () => 'top',
      size: () => ({ width: 400, height: 500 }),
      setResizing: (v) => (resizing = v)
    });
    grip.move(pointer('pointermove', 20, 20));
    grip.down(pointer('pointerdown', 10, 10));
    expect(resizing).toBe(true);
    grip.end(pointer('pointerup', 30, 16, { pointerId: 2 }));
    expect(resizing).toBe(true);
    grip.end(pointer('pointerup', 30, 16));
    expect(resizing).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([{ width: 440, height: 506, commit: true }]);
  });
});
