// Which page the map is looking at, and how its labels come and go.
//
// A pointer passing over the map should not flicker the whole picture:
// a hovered page becomes the focus only once the pointer rests on it for a
// moment, and the focus, like every label, fades in and out instead of
// switching.

/** How long (ms) the pointer rests on a page before it takes the focus. */
export const HOVER_MS = 120;

/** No focus: {node, strength, hover, since}. */
export const NO_FOCUS = Object.freeze({ node: null, strength: 0, hover: null, since: 0 });

/**
 * The focus after `dt` seconds at `now` (ms) with the page hovered and the
 * page selected now (nodes or null). The selected page holds the focus; a
 * hovered one takes it after HOVER_MS. The strength moves by 7 per second;
 * another page takes over once the old one has faded out. Returns the new
 * state and `moving`: whether it still changes without any new input.
 */
export function stepFocus(state, hovered, selected, now, dt) {
  const hover = hovered ?? null;
  const since = hover === state.hover ? state.since : now;
  const rested = hover !== null && now - since >= HOVER_MS;
  const target = selected ?? (rested ? hover : null);
  let { node, strength } = state;
  if (node !== null && node !== target) {
    strength = Math.max(0, strength - 7 * dt);
    if (strength === 0) node = null;
  }
  if (node === null && target !== null) node = target;
  if (node !== null && node === target) strength = Math.min(1, strength + 7 * dt);
  // A hover still waiting for its moment will change the focus by itself.
  const waiting = hover !== null && !rested && selected === null;
  const moving = waiting || (node === target ? node !== null && strength < 1 : true);
  return { state: { node, strength, hover, since }, moving };
}

/**
 * How strongly each node asks for its label this frame (0 = not at all).
 * `c`: {n, screenR, focus, strength (of the focus), neighbour (of the
 * focus), selected, hovered (booleans: this node is), labels (on),
 * hits (Set or null), hitCount, lens (a lens is active), lensCount (its
 * nodes with rel > 0.6), pers, b (3D blend), blur}.
 */
export function labelStrength(c) {
  const { n } = c;
  if (c.selected || c.hovered || c.focus) return Math.max(0, 1 - c.blur / 3.5);
  if (!c.labels) return 0;
  let s = 0;
  if (c.neighbour) s = Math.max(s, 0.9 * c.strength);
  if (!c.lens && c.hits?.has(n.slug) && c.hitCount <= 40 && c.screenR >= 2.5) s = Math.max(s, 0.95);
  if (c.lens && n.rel > 0.6 && c.lensCount <= 60) s = Math.max(s, 0.55 + 0.45 * n.rel);
  s = Math.max(s, Math.min(1, 1.6 * ((n.ember ?? 0) - 0.25)));
  s = Math.max(s, Math.min(0.95, (c.screenR - 7) / 4));
  if (n.anchor) s = Math.max(s, 0.8);
  // The focus dims every label but its own and its neighbours'.
  if (!c.focus && !c.neighbour) s *= 1 - 0.88 * c.strength;
  // In 3D the weak labels fade with depth, and all of them with the blur.
  if (s <= 0.25 && c.b > 0) s *= 1 + (Math.min(1, Math.max(0, (c.pers - 0.72) / 0.2)) - 1) * c.b;
  s *= Math.max(0, 1 - c.blur / 3.5);
  return s < 0.05 ? 0 : s;
}

/**
 * The alpha under which a label is not seen: it is not drawn, a label
 * fading out is gone once under it, and only a label above it keeps weaker
 * ones from its place.
 */
export const LABEL_SEEN = 0.05;

/** A label's box: centred at x, from y0, half width by its length. */
export function labelBox(x, y0, length, scale = 1) {
  const half = Math.min(26, length) * 2.7 * scale;
  const h = 12 * scale;
  const cy = y0 + 6;
  return { x0: x - half, x1: x + half, y0: cy - h / 2, y1: cy + h / 2 };
}

const overlaps = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;

// Boxes kept in a grid of CELL px squares, each box in every square it
// touches, so that a box is tested only against the boxes near it: a map of
// a thousand pages places hundreds of labels a frame among as many fading.
// Two boxes that overlap share a square (the one holding a point of both).
const CELL = 64;
function boxGrid() {
  const cells = new Map();
  const each = (b, f) => {
    const x1 = Math.floor(b.x1 / CELL);
    const y1 = Math.floor(b.y1 / CELL);
    for (let cy = Math.floor(b.y0 / CELL); cy <= y1; cy++)
      for (let cx = Math.floor(b.x0 / CELL); cx <= x1; cx++) if (f((cx + 32768) * 65536 + cy + 32768)) return true;
    return false;
  };
  return {
    add(b) {
      each(b, (key) => {
        const list = cells.get(key);
        if (list) list.push(b);
        else cells.set(key, [b]);
        return false;
      });
    },
    hits(b) {
      return each(b, (key) => cells.get(key)?.some((p) => overlaps(p, b)) === true);
    }
  };
}

/**
 * Chooses the labels shown: `candidates` [{i, x, y0, length, strength,
 * shown}], placed strongest first (a strong one, above 0.25, ranks 0.6
 * higher); one whose box overlaps a placed one is left out, strong boxes
 * tested at 0.85 of their size and weak ones at 1.15; a weak one is also
 * left out over a label still fading out (`fading`: boxes of the labels
 * no longer asked for; a candidate still seen that loses its place joins
 * them). Returns the placed indexes `i`.
 * Among equals the label showing most (`shown`: its alpha now) goes
 * first, then the earlier candidate: while a large map unfolds, most of its
 * big pages ask for their labels equally, and a choice among them made
 * afresh each frame would fade hundreds of labels in and out as the pages
 * drift past one another.
 */
export function chooseLabels(candidates, fading = []) {
  const rank = (c) => c.strength + (c.strength > 0.25 ? 0.6 : 0);
  const order = [...candidates].sort((a, b) => rank(b) - rank(a) || (b.shown ?? 0) - (a.shown ?? 0));
  const placed = boxGrid();
  const faded = boxGrid();
  for (const p of fading) faded.add(p);
  const out = [];
  for (const c of order) {
    const strong = c.strength > 0.25;
    const box = labelBox(c.x, c.y0, c.length, strong ? 0.85 : 1.15);
    if (placed.hits(box) || (!strong && faded.hits(box))) {
      // A label still seen that loses its place fades out from now on, and
      // keeps the weaker ones after it away like any other fading label.
      if ((c.shown ?? 0) > LABEL_SEEN) faded.add(labelBox(c.x, c.y0, c.length));
      continue;
    }
    placed.add(box);
    out.push(c.i);
  }
  return out;
}

/**
 * Eases a label's alpha `a` towards `target` over `dt` seconds: at rate 6
 * while it appears and 3.6 while it fades; close enough, it lands on the
 * target, so that a settled map stops drawing.
 */
export function easeLabel(a, target, dt) {
  const rate = target > a ? 6 : 3.6;
  const next = a + (target - a) * Math.min(1, rate * dt);
  if (target === 0 && next < LABEL_SEEN) return 0;
  return Math.abs(target - next) < 0.01 ? target : next;
}
