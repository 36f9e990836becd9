// The resting companion window is 480 × 400 but draws little (the quib, its
// balloons, a nudge, a tutorial clip): the desktop below keeps the pointer
// everywhere except near what the window shows. The page
// asks the program where the pointer is (it gets no pointer events while it
// lets them through) and turns the window's pointer input on and off.

export const POLL_MS = 50;
// A second, slower look while the pointer goes through: a missed poll must
// not leave the window deaf under the pointer.
export const THROUGH_POLL_MS = 150;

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
const corners = (r) => [
  { x: r.left, y: r.top },
  { x: r.right, y: r.top },
  { x: r.right, y: r.bottom },
  { x: r.left, y: r.bottom }
];

// The convex hull of points (monotone chain), counter-clockwise.
function hull(points) {
  const pts = [...points].sort((a, b) => a.x - b.x || a.y - b.y);
  const cross = (o, a, b) => (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  const half = (list) => {
    const out = [];
    for (const p of list) {
      while (out.length >= 2 && cross(out[out.length - 2], out[out.length - 1], p) <= 0) out.pop();
      out.push(p);
    }
    out.pop();
    return out;
  };
  return [...half(pts), ...half([...pts].reverse())];
}
function insideHull(p, poly) {
  if (poly.length < 3) return false;
  for (let i = 0; i < poly.length; i++) {
    const a = poly[i];
    const b = poly[(i + 1) % poly.length];
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
  }
  return true;
}

/** Whether the pointer ({inside, x, y}) is on the rectangle. */
export function pointerOn(pointer, rect) {
  if (!pointer?.inside || !rect) return false;
  return within({ x: Number(pointer.x), y: Number(pointer.y) }, rect, 0);
}

/**
 * Whether the window takes the pointer at `pointer` ({inside, x, y}, logical
 * pixels from the window's top-left corner). `zones`: `quib` (its rectangle),
 * `balloons` (shown while hovering), `hovering`, `nudge` (the anchor, pill
 * and pip rectangles), `clip` (the playing clip and its controls), `moved`
 * (the window was just moved by the user).
 */
export function takesPointer(pointer, zones) {
  if (zones.moved) return true;
  if (!pointer || !pointer.inside) return false;
  const p = { x: Number(pointer.x), y: Number(pointer.y) };
  if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) return false;
  const quib = zones.quib;
  if (quib && within(p, quib, QUIB_MARGIN)) return true;
  if (zones.hovering) {
    for (const b of zones.balloons ?? []) {
      if (within(p, b, BALLOON_MARGIN)) return true;
      if (quib && insideHull(p, hull([...corners(grown(quib, HULL_WIDEN)), ...corners(grown(b, HULL_WIDEN))]))) return true;
    }
  }
  for (const n of zones.nudge ?? []) if (within(p, n, NUDGE_MARGIN)) return true;
  for (const c of zones.clip ?? []) if (within(p, c, CLIP_MARGIN)) return true;
  return false;
}

/**
 * Runs the pass-through: `call(cmd, args)` is a host command, `zones()`
 * reads the page's elements now, `onChange(through)` hears each change of
 * whether the pointer goes through. `active(on)` turns the watch on or off:
 * then the window takes the pointer everywhere again. The window's input is
 * only told of changes.
 */
export function createPassThrough({ call, zones, onChange = () => {}, poll = POLL_MS, throughPoll = THROUGH_POLL_MS }) {
  let on = false;
  let ignoring = false;
  let told = null;
  let timer = null;
  let throughTimer = null;
  let busy = false;

  async function tell(ignore) {
    const was = ignoring;
    ignoring = ignore;
    if (was !== ignore) onChange(ignore);
    if (told === ignore) return;
    told = ignore;
    try {
      await call('plugin:window|set_ignore_cursor_events', { value: ignore });
    } catch {
      told = null; // asked again at the next look
    }
  }

  async function check() {
    if (!on || busy) return;
    busy = true;
    try {
      const pointer = await call('companion_cursor').catch(() => null);
      if (!on) return;
      await tell(!takesPointer(pointer, zones()));
      if (ignoring && !throughTimer) throughTimer = setInterval(check, throughPoll);
      if (!ignoring && throughTimer) {
        clearInterval(throughTimer);
        throughTimer = null;
      }
    } finally {
      busy = false;
    }
  }

  function active(next) {
    if (next === on) return;
    on = next;
    if (on) {
      timer = setInterval(check, poll);
      check();
      return;
    }
    clearInterval(timer);
    clearInterval(throughTimer);
    timer = throughTimer = null;
    tell(false);
  }

  return {
    active,
    check,
    stop() {
      active(false);
    },
    get ignoring() {
      return ignoring;
    }
  };
}
