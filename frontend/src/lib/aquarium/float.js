// The free drop: a glass bubble that, dragged close to a screen side, leans
// towards it while the wall reaches out to it as a small black blob; drawn,
// the bubble stretches with its speed and darkens near the wall.

const noWalls = () => ({ top: false, right: false, bottom: false, left: false });
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
// Which two ears of the eight lie on each wall (see the outline's order).
const EARS_ON = Object.freeze({ top: [0, 1], right: [2, 3], bottom: [4, 5], left: [6, 7] });
// The two corners away from each wall (top-left, top-right, bottom-right, bottom-left).
const INNER = Object.freeze({ top: [2, 3], right: [0, 3], bottom: [0, 1], left: [1, 2] });

/**
 * The screen side nearest to a bubble (centre cx, cy, size w, h), its gap
 * to it and how near that is: t = clamp((84 − gap) / 58, 0, 1). Ties go to
 * left, then right, top, bottom.
 */
export function nearestWall(b, screen) {
  const gaps = {
    left: b.cx - b.w / 2,
    right: screen.width - (b.cx + b.w / 2),
    top: b.cy - b.h / 2,
    bottom: screen.height - (b.cy + b.h / 2)
  };
  let side = 'left';
  for (const s of ['right', 'top', 'bottom']) if (gaps[s] < gaps[side]) side = s;
  const gap = Math.max(0, gaps[side]);
  return { side, gap, t: clamp((84 - gap) / 58, 0, 1) };
}

const across = (side) => (side === 'left' || side === 'right' ? 'w' : 'h');
const toward = (side) => (side === 'left' || side === 'top' ? -1 : 1);

/**
 * A dragged bubble near a wall leans towards it: 10·t² longer across the
 * wall, 0.3 of that shorter along it, moved half the growth towards it.
 */
export function leanToWall(b, near) {
  const g = 10 * near.t * near.t;
  if (!(g > 0)) return { ...b };
  const out = { ...b };
  const a = across(near.side);
  const along = a === 'w' ? 'h' : 'w';
  out[a] += g;
  out[along] = Math.max(0, out[along] - 0.3 * g);
  if (a === 'w') out.cx += (toward(near.side) * g) / 2;
  else out.cy += (toward(near.side) * g) / 2;
  return out;
}

/**
 * The blob the wall puts out towards a bubble: gap·0.5·t² thick, the
 * bubble's extent along the wall × (0.6 + 0.6·t) long and centred on it,
 * with ears of 6·t where it leaves the wall and corners of at most 8.
 */
export function wallBlob(b, screen, near) {
  const { side, gap, t } = near;
  const c = gap * 0.5 * t * t;
  const vertical = side === 'left' || side === 'right';
  const l = (vertical ? b.h : b.w) * (0.6 + 0.6 * t);
  const r = Math.min(c / 2, 8);
  const radii = [0, 0, 0, 0];
  for (const i of INNER[side]) radii[i] = r;
  const ears = [0, 0, 0, 0, 0, 0, 0, 0];
  for (const i of EARS_ON[side]) ears[i] = 6 * t;
  const walls = { ...noWalls(), [side]: true };
  const shape = vertical
    ? { x: side === 'left' ? 0 : screen.width - c, y: b.cy - l / 2, w: c, h: l }
    : { x: b.cx - l / 2, y: side === 'top' ? 0 : screen.height - c, w: l, h: c };
  return { ...shape, r: radii, walls, ears };
}

/** The body as a circle the bubble's size (the form the bubble alone shows). */
export function bubbleBody(b) {
  const r = Math.min(b.w, b.h) / 2;
  return { x: b.cx - b.w / 2, y: b.cy - b.h / 2, w: b.w, h: b.h, r: [r, r, r, r], walls: noWalls(), ears: [0, 0, 0, 0, 0, 0, 0, 0] };
}

/**
 * A moving bubble stretches along its motion: ax = min(0.16, |vx| / 2600),
 * likewise ay; width × (1 + ax − 0.6·ay), height × (1 + ay − 0.6·ax).
 */
export function speedStretch(w, h, vx, vy) {
  const ax = Math.min(0.16, Math.abs(vx) / 2600);
  const ay = Math.min(0.16, Math.abs(vy) / 2600);
  return { w: w * (1 + ax - 0.6 * ay), h: h * (1 + ay - 0.6 * ax) };
}

/** How much black a dragged bubble takes on near a wall: 0.9·t^1.5. */
export function wallShade(t) {
  return 0.9 * Math.pow(clamp(t, 0, 1), 1.5);
}

/**
 * The free drop's bubble as it is drawn from a frame (centre gx, gy, size
 * gw, gh, speed gvx, gvy, opacity go): stretched along its motion, and
 * darker the nearer a drag brings it to a wall (neither with reduced
 * motion); null while it does not show.
 */
export function drawnBubble(frame, screen, { reduced, dragging }) {
  if (!frame || !screen || !(frame.go > 0.01) || !(frame.gw > 0.5)) return null;
  const { w, h } = reduced ? { w: frame.gw, h: frame.gh } : speedStretch(frame.gw, frame.gh, frame.gvx, frame.gvy);
  const shade = dragging && !reduced ? wallShade(nearestWall({ cx: frame.gx, cy: frame.gy, w: frame.gw, h: frame.gh }, screen).t) : 0;
  return { x: frame.gx - w / 2, y: frame.gy - h / 2, w, h, o: Math.min(1, frame.go), shade };
}
