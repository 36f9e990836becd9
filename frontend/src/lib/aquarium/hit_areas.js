// Where the drop takes the mouse. The window covers the whole work area and
// lets every press through but those on what the page draws: the page tells
// the host the rectangles that take the pointer, the rectangles where the
// pointer's approach is watched, and what glass it draws under, each only
// when it changed.
import { catchArea, hitRects, sameRects, sameGlass } from './drop.js';
import { clipRect } from './rect.js';

/**
 * Where the drop takes presses (the element that catches them): a handle at
 * the quib while open (`content`, the open panel's box), the bubble while it
 * floats, the catch area around a hidden drop (`tucked`), else its shape.
 */
export function gripArea({ frame, screen, content, aboveComposer, composerH, bubble, hidden, tucked }) {
  if (!frame || !screen) return null;
  if (content) return { x: content.x, y: content.y + aboveComposer + Math.min(composerH, 36) / 2 - 12, w: 40, h: 24 };
  if (bubble && !hidden) return bubble;
  if (tucked) return catchArea({ x: frame.x, y: frame.y, w: frame.w, h: frame.h }, screen);
  return { x: frame.x, y: frame.y, w: frame.w, h: frame.h };
}

/**
 * The drop's own rectangle among the hit areas: its bubble while it floats,
 * the catch area around a hidden drop, else its shape and 2 px around it
 * (none while it is too small to be seen).
 */
export function dropHit({ frame, screen, open, hidden, bubble, tucked }) {
  if (!frame) return null;
  if (!open && !hidden && bubble && bubble.o > 0.5) return clipRect(bubble, screen);
  const s = { x: frame.x, y: frame.y, w: frame.w, h: frame.h };
  if (tucked) return catchArea(s, screen);
  if (s.w < 3 || s.h < 3) return null;
  return clipRect({ x: s.x - 2, y: s.y - 2, w: s.w + 4, h: s.h + 4 }, screen);
}

/**
 * What was last told to the host, so that it hears only changes. `host()`
 * gives the host (or null before it is there).
 */
export function createHitReport(host) {
  let lastRects = null;
  let lastWatch = null;
  let lastGlass = null;
  return {
    /** The rectangles that take the mouse, rounded and merged. */
    hits(rects) {
      const next = hitRects(rects);
      if (sameRects(next, lastRects)) return;
      lastRects = next;
      host().setHitRects(next);
    },
    /** The watched rectangles; true when they changed. */
    watch(rects) {
      if (sameRects(rects, lastWatch)) return false;
      lastWatch = rects;
      host().setWatchRects(rects);
      return true;
    },
    /** The glass drawn under the page, told only to a host that draws glass. */
    glass(items) {
      const h = host();
      if (!h?.glass || sameGlass(items, lastGlass)) return;
      lastGlass = items;
      h.glass(items);
    },
    /** The page goes: glass it asked for is taken away. */
    clearGlass() {
      if (lastGlass?.length) host()?.glass?.([]);
    }
  };
}
