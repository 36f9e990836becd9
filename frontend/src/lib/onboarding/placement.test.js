import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createPlacement, placeZone, readPick, readDrag, PLACES, PICKER_WAIT_MS } from './placement.js';
import { createTimers } from './timers.js';

describe('the placement beat', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function beat(start = () => null) {
    const steps = [];
    const calls = [];
    const completed = vi.fn();
    const { later, cancel } = createTimers();
    const p = createPlacement({
      call: (cmd, args) => {
        calls.push([cmd, args]);
        return cmd === 'companion_chat_position_pick_start' ? start() : Promise.resolve(null);
      },
      step: (name, extra = {}) => steps.push([name, extra]),
      complete: completed,
      later,
      cancel
    });
    return { p, steps, calls, completed };
  }

  it('a place picked on the shown picker finishes onboarding once', async () => {
    const b = beat();
    b.p.begin();
    b.p.begin();
    await vi.advanceTimersByTimeAsync(500);
    expect(b.calls).toEqual([['companion_chat_position_pick_start', undefined]]);
    b.p.pickerShown();
    // Shown, the picker waits for the user as long as it takes.
    await vi.advanceTimersByTimeAsync(60000);
    expect(b.completed).not.toHaveBeenCalled();
    b.p.picked({ chosen: false, position: 'top' });
    expect(b.completed).not.toHaveBeenCalled();
    b.p.picked({ chosen: true, position: 'bottom-left' });
    b.p.picked({ chosen: true, position: 'left' });
    expect(b.completed).toHaveBeenCalledTimes(1);
    expect(b.steps).toEqual([['v2_place_shown', {}], ['v2_place_picked', { position: 'bottom-left' }]]);
  });

  it.each([
    ['a picker that never shows', () => null, PICKER_WAIT_MS, 'picker_not_shown'],
    ['a start that fails', () => Promise.reject(new Error('the position picker window could not be built')), 0, 'start_failed: the position picker window could not be built'],
    ['a start that fails with text', () => Promise.reject('no overlay'), 0, 'start_failed: no overlay']
  ])('%s ends the beat without a choice', async (_name, start, wait, reason) => {
    const b = beat(start);
    b.p.begin();
    await vi.advanceTimersByTimeAsync(wait ? wait - 1 : 0);
    if (wait) {
      expect(b.completed).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(b.completed).toHaveBeenCalledTimes(1);
    expect(b.steps.at(-1)).toEqual(['v2_place_unavailable', { reason }]);
    expect(b.calls.at(-1)).toEqual(['companion_chat_position_pick_end', { position: null }]);
    // Nothing later undoes it: a late report of the picker changes nothing.
    b.p.pickerShown();
    b.p.picked({ chosen: true, position: 'top' });
    await vi.advanceTimersByTimeAsync(PICKER_WAIT_MS * 2);
    expect(b.completed).toHaveBeenCalledTimes(1);
    expect(b.steps.filter(([n]) => n === 'v2_place_unavailable')).toHaveLength(1);
  });

  it('reports before the beat began are ignored', () => {
    const b = beat();
    b.p.pickerShown();
    b.p.picked({ chosen: true, position: 'top' });
    expect(b.completed).not.toHaveBeenCalled();
    expect(b.steps).toEqual([]);
  });
});

describe('the picker overlay', () => {
  it.each([
    ['top', false, 0, { x: 820, y: 4, w: 280, h: 40 }],
    ['top', true, 30, { x: 820, y: 38, w: 280, h: 40 }],
    ['left', false, 0, { x: 4, y: 400, w: 18, h: 280 }],
    ['right', false, 0, { x: 1898, y: 400, w: 18, h: 280 }],
    ['bottom', true, 0, { x: 820, y: 1058, w: 280, h: 18 }],
    ['bottom-left', true, 0, { x: 4, y: 1024, w: 52, h: 52 }],
    ['bottom-right', false, 0, { x: 1864, y: 1024, w: 52, h: 52 }],
    ['middle', false, 0, null]
  ])('the %s spot (picking %s, inset %s) of a 1920 × 1080 screen', (id, picking, inset, want) => {
    expect(placeZone(id, 1920, 1080, picking, inset)).toEqual(want);
  });

  it('every place has a spot and a label', () => {
    expect(PLACES.map((p) => p.label)).toEqual(['Top', 'Left', 'Right', 'Bottom', 'Bottom left', 'Bottom right']);
    for (const p of PLACES) expect(placeZone(p.id, 800, 600)).not.toBe(null);
  });

  it.each([
    [{ active: true, current: 'left', top_inset: 0.0 }, { active: true, current: 'left', topInset: 0 }],
    [{ active: true, current: 'nowhere', top_inset: 12 }, { active: true, current: null, topInset: 12 }],
    [{ active: 'yes', top_inset: -3 }, { active: false, current: null, topInset: 0 }],
    [null, { active: false, current: null, topInset: 0 }]
  ])('reads the pick %j', (raw, want) => {
    expect(readPick(raw)).toEqual(want);
  });

  it.each([
    [{ active: true, nearest: 'bottom' }, { active: true, nearest: 'bottom' }],
    [{ active: true, nearest: 'up' }, { active: true, nearest: null }],
    [{ active: false, nearest: 'bottom' }, { active: false, nearest: null }]
  ])('reads the drag %j', (raw, want) => {
    expect(readDrag(raw)).toEqual(want);
  });
});
