// What the stack's rows are as the browser laid them out and draws them:
// where each takes the mouse, and the glass behind its bubbles.
import { stackGlass } from './glass.js';

/**
 * Each row of `stack` where it is laid out (a row still moving in is where
 * it is going), on the screen with the stack's box `b`; a row of quiet
 * suggestions takes no mouse.
 */
export function stackRowRects(stack, b) {
  // A row with its copy button, which stands beside the bubble.
  const laidOut = (el) => {
    const x = b.left + el.offsetLeft;
    const y = b.top + el.offsetTop - stack.scrollTop;
    const r = { x0: x, y0: y, x1: x + el.offsetWidth, y1: y + el.offsetHeight };
    const col = el.querySelector(':scope > .copy-col');
    if (col instanceof HTMLElement) {
      r.x0 = Math.min(r.x0, x + col.offsetLeft);
      r.x1 = Math.max(r.x1, x + col.offsetLeft + col.offsetWidth);
    }
    return { x: r.x0, y: r.y0, w: r.x1 - r.x0, h: r.y1 - r.y0 };
  };
  return [...stack.children].filter((el) => el instanceof HTMLElement && !el.querySelector('.chips.quiet')).map(laidOut);
}

/**
 * Each assistant bubble, the pending row and each suggestion as drawn: the
 * scale it is drawn at and its opacity with the stack's (`wrap` holds the
 * stack). `up` says the stack grows upwards, `fading` that its far end fades.
 */
export function readStackGlass(stack, wrap, { up, fading }) {
  // Rows move, grow and sink by their `scale` and `opacity` alone.
  const seen = (el, id, kind) => {
    const r = el.getBoundingClientRect();
    let opacity = 1;
    let scale = 1;
    for (let x = el; x && x !== wrap.parentElement; x = x.parentElement) {
      const c = getComputedStyle(x);
      opacity *= parseFloat(c.opacity);
      if (c.scale && c.scale !== 'none') scale *= parseFloat(c.scale);
    }
    return { id, kind, x: r.left, y: r.top, w: r.width, h: r.height, scale, opacity };
  };
  const found = [];
  for (const row of stack.children) {
    if (!(row instanceof HTMLElement)) continue;
    if (row.classList.contains('pending')) found.push(seen(row, 'pending', 'pending'));
    else if (row.querySelector('.chips')) row.querySelectorAll('.chip').forEach((c, i) => found.push(seen(c, `suggestion-${i}`, 'suggestion')));
    else if (row.classList.contains('assistant')) found.push(seen(row, `bubble-${row.dataset.key}`, 'bubble'));
  }
  const b = stack.getBoundingClientRect();
  return stackGlass(found, { view: { x: b.left, y: b.top, w: b.width, h: b.height }, up, fading });
}
