// The stack's rows keep to lanes: when the layout moves a row (a row
// before it grew, came or went, or the stack scrolled to its newest row)
// it is drawn where it was and springs to its new place. Each move adds
// its own animation on top of those still running, so moves that follow
// each other quickly add up instead of jumping. A stack that keeps to its
// newest row is brought back there whenever its rows change, unless the
// user is selecting text in it; a scroll of the user's decides whether it
// keeps to it.
import { springEasing } from './springs.js';
import { ROW_SPRING } from './stack.js';

const selectionIn = (el) => {
  const sel = document.getSelection();
  return !!sel && !sel.isCollapsed && sel.rangeCount > 0 && el.contains(sel.getRangeAt(0).commonAncestorContainer);
};

/**
 * Follows the rows of the element `stack`. `up()` says the stack grows
 * upwards (its newest row at the bottom); `reduced()` that motion is
 * reduced; `sticks()`/`setSticks(v)` whether it keeps to its newest row;
 * `selecting()` that a press in it may be selecting; `measured(m)` is told
 * after each layout whether it scrolls (`m.scrollable`) and whether rows lie
 * beyond its far end (`m.far`); `moved()` once a row's move ended.
 * `changed()` looks at the rows now; `stop()` ends the following.
 */
export function followStackLanes(stack, { up, reduced, sticks, setSticks, selecting, measured, moved }) {
  // How far the view is from the newest row, and bringing it there.
  const awayFromNewest = (el) => (up() ? el.scrollHeight - el.clientHeight - el.scrollTop : el.scrollTop);
  const toNewest = (el) => (el.scrollTop = up() ? el.scrollHeight : 0);
  const lane = springEasing(ROW_SPRING);
  const tops = new Map();
  let ours = false;
  const rowsOf = () => [...stack.children].filter((x) => x instanceof HTMLElement);
  const measure = (animate) => {
    const now = new Set(rowsOf());
    for (const el of now) {
      const top = el.offsetTop - stack.scrollTop;
      const was = tops.get(el);
      tops.set(el, top);
      if (!animate || was === undefined || reduced() || el.classList.contains('sinking')) continue;
      const d = was - top;
      if (Math.abs(d) >= 0.5) el.animate([{ translate: `0 ${d}px` }, { translate: '0 0' }], { duration: lane.duration, easing: lane.curve, composite: 'add' }).onfinish = moved;
    }
    for (const el of [...tops.keys()]) if (!now.has(el)) tops.delete(el);
    measured({
      scrollable: stack.scrollHeight - stack.clientHeight > 1,
      far: stack.scrollHeight - stack.clientHeight - awayFromNewest(stack) > 1
    });
  };
  const changed = () => {
    if (sticks() && !selecting() && !selectionIn(stack) && awayFromNewest(stack) > 0.5) {
      ours = true;
      toNewest(stack);
    }
    measure(true);
  };
  const ro = new ResizeObserver(changed);
  const watchRows = () => {
    for (const el of rowsOf()) ro.observe(el);
  };
  const mo = new MutationObserver(() => {
    watchRows();
    changed();
  });
  ro.observe(stack);
  watchRows();
  mo.observe(stack, { childList: true });
  // A scroll of the user's decides whether the stack keeps to its newest row.
  const scrolled = () => {
    if (ours) ours = false;
    else setSticks(awayFromNewest(stack) <= 24);
    measure(false);
  };
  stack.addEventListener('scroll', scrolled, { passive: true });
  return {
    changed,
    stop() {
      ro.disconnect();
      mo.disconnect();
      stack.removeEventListener('scroll', scrolled);
    }
  };
}
