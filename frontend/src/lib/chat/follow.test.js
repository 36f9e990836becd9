import { describe, it, expect } from 'vitest';
import { ListFollower, easeOut, SMOOTH_MS, MEMORY_MAX } from './follow.js';

// A scrolled list: its content height, its own height and where it is.
function rig() {
  const frames = [];
  const timers = [];
  let now = 0;
  const el = { scrollHeight: 1000, clientHeight: 200, _top: 0 };
  Object.defineProperty(el, 'scrollTop', {
    get: () => el._top,
    set: (v) => (el._top = Math.max(0, Math.min(v, el.scrollHeight - el.clientHeight)))
  });
  const f = new ListFollower({
    raf: (fn) => frames.push(fn),
    caf: (id) => (frames[id - 1] = null),
    now: () => now,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {}
  });
  f.attach(el);
  const frame = (ms = 16) => {
    now += ms;
    const run = frames.splice(0);
    for (const fn of run) fn?.();
  };
  // The user moves the list; the browser then reports a scroll.
  const user = (top) => {
    f.userInput();
    el.scrollTop = top;
    f.onScroll();
  };
  // The layout moves the list by itself.
  const settle = (top) => {
    now += 2000;
    el.scrollTop = top;
    f.onScroll();
  };
  return { f, el, frame, timers, user, settle };
}

describe('the list following its bottom', () => {
  it('jumps to the bottom on a change while following, and not after the user scrolled up', () => {
    const { f, el, frame, user, settle } = rig();
    f.contentChanged();
    frame();
    expect(el.scrollTop).toBe(800);
    f.onScroll(); // its own scroll only records
    expect(f.following).toBe(true);
    settle(760); // nor does the layout settling
    expect(f.following).toBe(true);
    user(500);
    expect([f.following, f.showLatest]).toEqual([false, true]);
    el.scrollHeight = 1400;
    f.contentChanged();
    frame();
    expect(el.scrollTop).toBe(500);
    // Back to the bottom by the button, smoothly.
    f.toLatest();
    const seen = [];
    for (let i = 0; i < 30; i++) {
      frame(16);
      if (seen.at(-1) !== el.scrollTop) seen.push(el.scrollTop);
    }
    // It moves on the curve and stops within a pixel of the bottom.
    expect(seen[0]).toBeCloseTo(500 + 700 * easeOut(16 / SMOOTH_MS), 6);
    expect(seen.every((v, i) => i === 0 || v > seen[i - 1])).toBe(true);
    expect(1200 - seen.at(-1)).toBeLessThanOrEqual(1);
    expect(seen.length).toBeLessThanOrEqual(Math.ceil(SMOOTH_MS / 16));
    expect([f.following, f.showLatest]).toEqual([true, false]);
  });

  it('a wheel upwards stops following at once and resumes after 150 ms only at the bottom; downwards at the bottom resumes', () => {
    const { f, el, frame, timers, user } = rig();
    f.contentChanged();
    frame();
    f.onWheel(-40);
    expect(f.following).toBe(false);
    // Nothing moved: the window's end finds the list at its bottom.
    expect(timers.map((t) => t.ms)).toEqual([150]);
    timers.shift().fn();
    expect(f.following).toBe(true);
    f.onWheel(-40);
    user(600);
    timers.shift().fn();
    expect(f.following).toBe(false);
    f.onWheel(30); // not at the bottom
    expect(f.following).toBe(false);
    user(799);
    f.onWheel(30);
    expect(f.following).toBe(true);
    // A smooth scroll stops as soon as the user wheels up.
    el.scrollHeight = 2000;
    f.smoothToBottom();
    frame();
    const at = el.scrollTop;
    f.onWheel(-10);
    frame();
    frame();
    expect(el.scrollTop).toBe(at);
  });

  it('each thread comes back where it was left, a new one at its bottom; a hidden list restores once it has a size', () => {
    const { f, el, frame, user } = rig();
    f.show('a');
    frame();
    expect([el.scrollTop, f.following]).toEqual([800, true]);
    user(300);
    f.leave();
    f.show('b');
    frame();
    expect([el.scrollTop, f.following]).toEqual([800, true]);
    f.leave();
    f.show('a');
    frame();
    expect([el.scrollTop, f.following]).toEqual([300, false]);
    // Its messages still being laid out: the place is reached as they grow.
    f.leave();
    el.scrollHeight = 350;
    f.show('a');
    frame();
    expect(el.scrollTop).toBe(150);
    el.scrollHeight = 1000;
    f.contentChanged();
    expect([el.scrollTop, f.following]).toEqual([300, false]);
    el.scrollHeight = 1200;
    f.contentChanged();
    frame();
    expect(el.scrollTop).toBe(300);
    // Shown while the panel is hidden: nothing is recorded until it has a size.
    f.leave();
    el.clientHeight = 0;
    el.scrollHeight = 1000;
    f.show('b');
    frame();
    f.onScroll();
    expect(f.paused).toBe(true);
    el.clientHeight = 200;
    f.contentChanged();
    expect([f.paused, el.scrollTop, f.following]).toEqual([false, 800, true]);
  });

  it('remembers at most 1000 threads, forgetting the oldest first', () => {
    const { f, frame } = rig();
    for (let i = 0; i <= MEMORY_MAX; i++) {
      f.show(`t${i}`);
      frame();
      f.leave();
    }
    expect(f.memory.size).toBe(MEMORY_MAX);
    expect(f.memory.has('t0')).toBe(false);
    expect(f.memory.has('t1')).toBe(true);
  });
});
