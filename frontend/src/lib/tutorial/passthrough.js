// The resting companion window is 480 × 400 but draws little (the quib, its
// balloons, a nudge, a tutorial clip): the desktop below keeps the pointer
// everywhere except near what the window shows. The page tells the program
// which rectangles of the window take the pointer (the window's input
// shape), and tells it again only when what it shows moves or changes: the
// desktop's own pointer routing does the rest, with nothing polled.

const QUIB_MARGIN = 12;
const BALLOON_MARGIN = 14;
const HULL_WIDEN = { x: 8, y: 12 };
const NUDGE_MARGIN = 12;
const CLIP_MARGIN = 12;

/** A DOMRect-like {left, top, right, bottom} grown by m (or {x, y}). */
function grown(r, m) {
  const mx = typeof m === 'number' ? m : m.x;
  const my = typeof m === 'number' ? m : m.y;
  return { left: r.left - mx, top: r.top - my, right: r.right + mx, bottom: r.bottom + my };
}
const within = (p, r, m) => {
  const g = grown(r, m);
  return p.x >= g.left && p.x <= g.right && p.y >= g.top && p.y <= g.bottom;
};
/** Whether the pointer ({inside, x, y}) is on the rectangle. */
export function pointerOn(pointer, rect) {
  if (!pointer?.inside || !rect) return false;
  return within({ x: Number(pointer.x), y: Number(pointer.y) }, rect, 0);
}

// The whole pixels a rectangle touches, its right and bottom edges included
// (a point on the edge counts as on it).
const outward = (r) => {
  const x = Math.floor(r.left);
  const y = Math.floor(r.top);
  return { x, y, width: Math.ceil(r.right) - x + 1, height: Math.ceil(r.bottom) - y + 1 };
};
const around = (a, b) => ({
  left: Math.min(a.left, b.left),
  top: Math.min(a.top, b.top),
  right: Math.max(a.right, b.right),
  bottom: Math.max(a.bottom, b.bottom)
});

/**
 * The rectangles of the window that take the pointer ({x, y, width, height},
 * logical pixels, grown outward to whole pixels), or null when the whole
 * window takes it (just after the user moved it). `zones`: `quib` (its
 * rectangle), `balloons` (taken while `hovering`), `nudge` (the anchor, pill
 * and pip rectangles), `clip` (the playing clip and its controls), `moved`.
 * Each is taken with a margin around it; the way from the quib to a balloon
 * is the box around both.
 */
export function inputRects(zones) {
  if (zones.moved) return null;
  const out = [];
  const quib = zones.quib;
  if (quib) out.push(grown(quib, QUIB_MARGIN));
  if (zones.hovering) {
    for (const b of zones.balloons ?? []) {
      out.push(grown(b, BALLOON_MARGIN));
      if (quib) out.push(around(grown(quib, HULL_WIDEN), grown(b, HULL_WIDEN)));
    }
  }
  for (const n of zones.nudge ?? []) out.push(grown(n, NUDGE_MARGIN));
  for (const c of zones.clip ?? []) out.push(grown(c, CLIP_MARGIN));
  return out.map(outward);
}

/** Whether the point ({x, y}) falls in one of `rects` (null: the whole window). */
export function inRects(p, rects) {
  if (rects === null) return true;
  return rects.some((r) => p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height);
}

/**
 * Keeps the window's input shape: `call(cmd, args)` is a host command,
 * `zones()` reads the page's elements now. `active(on)`: while on, the
 * window takes the pointer only in the zones' rectangles, told again by
 * `update()` whenever they may have changed (only a change is sent); off,
 * it takes the pointer everywhere. `rects` is what the window takes now.
 */
export function createInputRegion({ call, zones }) {
  let on = false;
  let told;
  let rects = null;

  async function tell(next) {
    rects = next;
    const key = JSON.stringify(next);
    if (key === told) return;
    told = key;
    try {
      await call('plugin:window|set_input_rects', { value: next });
    } catch {
      told = undefined; // sent again at the next change
    }
  }

  return {
    active(next) {
      if (next === on) return;
      on = next;
      tell(on ? inputRects(zones()) : null);
    },
    update() {
      if (on) tell(inputRects(zones()));
    },
    stop() {
      on = false;
      tell(null);
    },
    get rects() {
      return rects;
    }
  };
}
