// What the drop looks like for its state: the target its springs move to
// (the body's shape, the quib image, the glyph slot, a free drop's bubble),
// and how the drawn frame is read back (walls touched, jiggle, bounds).
import { restLayout, openLayout, notchOf } from './dock.js';
import { nearestWall, leanToWall, wallBlob, bubbleBody } from './float.js';

const QUIB_W = 22;
const QUIB_H = 14.838095238095239;
export const EAR_WALLS = Object.freeze(['top', 'top', 'right', 'right', 'bottom', 'bottom', 'left', 'left']);
const noWalls = () => ({ top: false, right: false, bottom: false, left: false });

/**
 * The hidden drop in its wall: nothing until the pointer comes near (by
 * nearness 0 to 1) or notes wait; then a sliver, 15 × 44 while hovered.
 */
export function hiddenTarget(dock, screen, { near = false, nearness = 0, hover = false, unread = false } = {}) {
  const W = screen.width;
  const H = screen.height;
  const n = near ? nearness : 0;
  const a = near || unread;
  const c = !a ? 0 : hover ? 15 : Math.max(unread ? 10 : 0, 6 + 7 * n);
  const l = hover ? 44 : a ? 30 + 10 * n : 22;
  const u = a ? 6 : 0;
  const r = Math.min(c / 2, 7);
  const rest = restLayout(dock, screen);
  const walls = noWalls();
  const ears = [0, 0, 0, 0, 0, 0, 0, 0];
  let shape;
  let quib;
  let slot;
  if (dock.kind === 'edge') {
    walls[dock.side] = true;
    EAR_WALLS.forEach((w, i) => (ears[i] = w === dock.side ? u : 0));
    const p = rest.quib;
    if (dock.side === 'top' || dock.side === 'bottom') {
      const y = dock.side === 'top' ? 0 : H - c;
      shape = { x: p.x - l / 2, y, w: l, h: c, r: dock.side === 'top' ? [0, 0, r, r] : [r, r, 0, 0] };
      quib = { x: p.x, y: dock.side === 'top' ? -QUIB_H : H + QUIB_H };
    } else {
      const x = dock.side === 'left' ? 0 : W - c;
      shape = { x, y: p.y - l / 2, w: c, h: l, r: dock.side === 'left' ? [0, r, r, 0] : [r, 0, 0, r] };
      quib = { x: dock.side === 'left' ? -QUIB_W : W + QUIB_W, y: p.y };
    }
    slot = { x: shape.x + shape.w / 2, y: shape.y + shape.h / 2 };
  } else if (dock.kind === 'corner') {
    const s = hover ? 20 : a ? 14 : 0;
    const left = dock.corner.endsWith('l');
    const top = dock.corner.startsWith('t');
    walls.left = left;
    walls.right = !left;
    walls.top = top;
    walls.bottom = !top;
    shape = { x: left ? 0 : W - s, y: top ? 0 : H - s, w: s, h: s, r: [0, 0, 0, 0] };
    shape.r[{ tl: 2, tr: 3, br: 0, bl: 1 }[dock.corner]] = r;
    quib = { x: left ? -QUIB_W : W + QUIB_W, y: top ? -QUIB_H : H + QUIB_H };
    slot = { x: shape.x + s / 2, y: shape.y + s / 2 };
  } else if (dock.kind === 'notch') {
    const nt = notchOf(screen);
    const grow = hover ? 16 : a ? 8 : 0;
    walls.top = true;
    ears[0] = ears[1] = u;
    shape = { x: nt.x - grow, y: 0, w: nt.width + 2 * grow, h: a ? nt.height : 0, r: [0, 0, r, r] };
    quib = { x: nt.x + nt.width / 2, y: nt.height / 2 };
    slot = { x: nt.x + nt.width + 8, y: nt.height / 2 };
  } else {
    shape = { x: dock.x, y: dock.y, w: 0, h: 0, r: [0, 0, 0, 0] };
    quib = { x: dock.x, y: dock.y };
    slot = { ...quib };
  }
  return { shape: { ...shape, walls, ears }, quib: { ...quib, s: 0.6, o: 0 }, slot, dir: rest.dir, float: null, ink: 1 };
}

/**
 * The target of the drop: opened into its panel (`compose`), hidden in its
 * wall, or at rest in its shape state; a docked drag stretches the shape out
 * of its wall by the pull.
 */
export function dropTarget(s) {
  const { dock, screen } = s;
  if (s.mode === 'compose') {
    const o = openLayout(dock, screen, s.contentW ?? 344, s.contentH ?? 60, 6, s.forcedStack ?? null);
    return {
      shape: o.shape,
      quib: { x: o.content.x + 19, y: o.content.y + (s.extra ?? 0) + Math.min(s.composerH ?? 36, 36) / 2, s: 1, o: 1 },
      slot: { x: o.content.x + o.content.w - 40, y: o.content.y + 18 },
      dir: { x: 1, y: 0 },
      float: null,
      ink: 1,
      content: o.content,
      stack: o.stack,
      column: o.column,
      stackEdge: o.stackEdge
    };
  }
  if (s.hidden && !s.dragging && (!s.glyph || s.glyph === 'unread'))
    return hiddenTarget(dock, screen, { near: s.near, nearness: s.nearness, hover: s.hover, unread: s.glyph === 'unread' });
  const l = restLayout(dock, screen, s.shapeState ?? 'rest');
  const quib = { ...l.quib, s: s.hover && !s.dragging && s.shapeState !== 'menu' ? 1.08 : 1, o: 1 };
  let shape = l.shape;
  if (dock.kind === 'free') {
    const b = l.shape;
    const bubble = { cx: b.x + b.w / 2, cy: b.y + b.h / 2, w: b.w, h: b.h, o: 1 };
    // Dragged, the bubble leans to its nearest wall and the wall reaches out
    // to it; left alone, the wall's blob (form `wall`) sinks back into the
    // wall, or the body is the bubble's own circle drawn as glass only
    // (form `quib`, ink 0).
    const wall = nearestWall(bubble, screen);
    const near = s.dragging ? wall : { ...wall, t: 0 };
    const blob = s.dragging || s.form === 'wall';
    return {
      shape: blob ? wallBlob(bubble, screen, near) : bubbleBody(bubble),
      quib,
      slot: l.slot,
      dir: l.dir,
      float: { ...leanToWall(bubble, near), o: 1 },
      ink: blob ? 1 : 0
    };
  }
  const pull = s.dragging ? Math.max(0, s.pull ?? 0) : 0;
  if (pull > 0) shape = stretch(shape, dock, pull, quib);
  return { shape, quib, slot: l.slot, dir: l.dir, float: null, ink: 1 };
}

// A docked shape pulled out of its wall: longer away from the wall, a
// little narrower, its ears shrinking; the quib image goes most of the way.
function stretch(shape, dock, p, quib) {
  const s = Math.min(1, p / 64);
  const out = { ...shape, ears: shape.ears.map((e) => e * (1 - s) * (1 - s)) };
  const grow = 0.55 * p;
  const narrow = 0.14 * p;
  if (dock.kind === 'corner') {
    const g = 0.33 * p;
    const left = dock.corner.endsWith('l');
    const top = dock.corner.startsWith('t');
    out.w += g;
    out.h += g;
    if (!left) out.x -= g;
    if (!top) out.y -= g;
    quib.x += (left ? 1 : -1) * 0.275 * p;
    quib.y += (top ? 1 : -1) * 0.275 * p;
  } else {
    const side = dock.kind === 'notch' ? 'top' : dock.side;
    const across = side === 'top' || side === 'bottom' ? 'h' : 'w';
    const along = across === 'h' ? 'w' : 'h';
    const n = dock.kind === 'notch' ? narrow + 1.2 * p : narrow;
    out[across] += grow;
    out[along] = Math.max(20, out[along] - n);
    if (along === 'w') out.x += (shape.w - out.w) / 2;
    else out.y += (shape.h - out.h) / 2;
    if (side === 'bottom') out.y -= grow;
    if (side === 'right') out.x -= grow;
    const q = 0.8 * grow;
    if (side === 'top') quib.y += q;
    else if (side === 'bottom') quib.y -= q;
    else if (side === 'left') quib.x += q;
    else quib.x -= q;
  }
  out.w = Math.max(20, out.w);
  out.h = Math.max(20, out.h);
  return out;
}

/** The walls a drawn shape lies against (within 0.9 px). */
export function touched(shape, screen) {
  return {
    top: shape.y <= 0.9,
    left: shape.x <= 0.9,
    right: shape.x + shape.w >= screen.width - 0.9,
    bottom: shape.y + shape.h >= screen.height - 0.9
  };
}

/** The single wall a target hugs (none in a corner or in free space). */
export function soleWall(walls) {
  const on = Object.keys(walls).filter((k) => walls[k]);
  return on.length === 1 ? on[0] : null;
}

// The jiggle's scale about its anchor: (1 + jg) along its axis and
// (1 − 0.7·jg) across it, anchored at the wall side; none when still.
function jiggleScale(jg, wall, shape) {
  if (!wall || Math.abs(jg) <= 0.0005) return null;
  const acrossY = wall === 'top' || wall === 'bottom';
  return {
    sx: acrossY ? 1 - 0.7 * jg : 1 + jg,
    sy: acrossY ? 1 + jg : 1 - 0.7 * jg,
    ax: wall === 'left' ? shape.x : wall === 'right' ? shape.x + shape.w : shape.x + shape.w / 2,
    ay: wall === 'top' ? shape.y : wall === 'bottom' ? shape.y + shape.h : shape.y + shape.h / 2
  };
}

/** The jiggle as an outline transform (empty when still). */
export function jiggleTransform(jg, wall, shape) {
  const j = jiggleScale(jg, wall, shape);
  if (!j) return '';
  const f = (v) => Math.round(v * 1000) / 1000;
  return `translate(${f(j.ax)} ${f(j.ay)}) scale(${f(j.sx)} ${f(j.sy)}) translate(${f(-j.ax)} ${f(-j.ay)})`;
}

/** A point inside the outline carried along with its jiggle. */
export function jiggledPoint(p, jg, wall, shape) {
  const j = jiggleScale(jg, wall, shape);
  if (!j) return p;
  return { x: j.ax + (p.x - j.ax) * j.sx, y: j.ay + (p.y - j.ay) * j.sy };
}

/** A free drop going into hiding goes to its nearest wall first, at its place along it. */
export function toEdge(dock, screen) {
  if (dock.kind !== 'free') return dock;
  const d = { left: dock.x, right: screen.width - dock.x, top: dock.y, bottom: screen.height - dock.y };
  let side = 'left';
  for (const s of ['right', 'top', 'bottom']) if (d[s] < d[side]) side = s;
  return { kind: 'edge', side, at: side === 'top' || side === 'bottom' ? dock.x : dock.y };
}
