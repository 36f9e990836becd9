// How the drop meets a wall: it slides along the wall at no more than its
// current length, pushes 10 px into the wall, and once it touches the wall
// springs back to its rest values with a jiggle; into a corner it pushes
// past both walls with rounder corners and settles sharp only once it
// touches both. `planMotion` chooses the springs for the body's channels
// when the target changes; `arrival` settles a pending push each frame.
import { SPRING, REDUCED } from './springs.js';
import { touched } from './target.js';

const PUSH = 10;
const CHANNELS = ['x', 'y', 'w', 'h'];

const onWalls = (walls) => Object.keys(walls).filter((k) => walls[k]);
const vertical = (wall) => wall === 'left' || wall === 'right';
// The position and size channels across a wall, and along it.
const acrossOf = (wall) => (vertical(wall) ? ['x', 'w'] : ['y', 'h']);
const alongOf = (wall) => (vertical(wall) ? ['y', 'h'] : ['x', 'w']);
// Which corners (top-left, top-right, bottom-right, bottom-left) lie on a wall.
const CORNERS_ON = Object.freeze({ top: [0, 1], right: [1, 2], bottom: [2, 3], left: [3, 0] });
// A position pushed 10 px past its wall.
const pushed = (wall, s) => (wall === 'left' ? s.x - PUSH : wall === 'right' ? s.x + PUSH : wall === 'top' ? s.y - PUSH : s.y + PUSH);

/** How fast the shape's side facing a wall moves (px/s). */
export function speedTowards(wall, v) {
  const [pos, size] = acrossOf(wall);
  return Math.abs(wall === 'left' || wall === 'top' ? v[pos] : v[pos] + v[size]);
}

/**
 * The body's springs for a new target.
 *
 * - `target`: the target shape (`x`, `y`, `w`, `h`, `r`, `walls`);
 * - `cur`: the drawn shape (`x`, `y`, `w`, `h`, `r`);
 * - `spec`: the transition; `kindChange`: it is a dock kind change;
 * - `rest`: the mode is `rest`; `reduced`: reduced motion;
 * - `pending`: the push still under way, if any; `fromFree`: the last
 *   target was a free drop; `notch`: the target is the notch dock.
 *
 * Returns `anims` (channel → [value, spec] for x, y, w, h, r0-r3), the new
 * `pending` push (or null) and a `jiggle` to start now (or null).
 */
export function planMotion({ target: t, cur, screen, spec, kindChange = false, rest = true, reduced = false, pending = null, fromFree = false, notch = false }) {
  const on = touched(cur, screen);
  const walls = onWalls(t.walls);
  const sole = walls.length === 1 ? walls[0] : null;
  const anims = {};
  const cornerSpec = walls.length ? SPRING.cornerWalls : SPRING.cornerFree;
  const motion = (s) => (reduced ? REDUCED : s);
  for (const c of CHANNELS) anims[c] = [t[c], spec];
  t.r.forEach((r, i) => (anims[`r${i}`] = [r, motion(cornerSpec)]));

  // Into a corner: past both walls it does not touch yet, rounder, until it
  // touches both.
  if (walls.length === 2 && rest && !reduced && (kindChange || pending?.type === 'corner') && !walls.every((w) => on[w])) {
    for (const w of walls) {
      const [pos] = acrossOf(w);
      if (!on[w]) anims[pos] = [pushed(w, t), SPRING.push];
    }
    for (const c of CHANNELS) anims[c][1] = SPRING.push;
    const cap = Math.min(16, t.w, t.h) / 2 + 8;
    t.r.forEach((r, i) => (anims[`r${i}`] = [Math.max(r, Math.min((cur.r?.[i] ?? 0) + 8, cap)), SPRING.cornerWalls]));
    return { anims, pending: { type: 'corner', walls, rest: pick(t), corners: [...t.r] }, jiggle: null };
  }

  if (sole && !on[sole]) {
    // On its way to a wall: it slides along the wall no longer than it is
    // now, inside the span it will take, its corners on that wall no
    // sharper than they are.
    const [apos, asize] = alongOf(sole);
    const size = Math.min(cur[asize], t[asize]);
    const mid = clamp(cur[apos] + cur[asize] / 2, t[apos] + size / 2, t[apos] + t[asize] - size / 2);
    anims[asize] = [size, motion(SPRING.slide)];
    anims[apos] = [mid - size / 2, motion(SPRING.slide)];
    for (const i of CORNERS_ON[sole]) anims[`r${i}`] = [Math.max(t.r[i], cur.r?.[i] ?? 0), motion(cornerSpec)];
    const continuing = pending?.type === 'slide' && pending.wall === sole;
    const arrive = kindChange || (continuing && rest);
    if (arrive && rest && !reduced) {
      const [pos, sz] = acrossOf(sole);
      anims[pos] = [pushed(sole, t), SPRING.push];
      anims[sz] = [t[sz], SPRING.push];
    }
    const alongSpec = arrive ? motion(notch ? SPRING.arriveNotch : SPRING.arrive) : spec;
    return { anims, pending: { type: 'slide', wall: sole, rest: pick(t), corners: [...t.r], alongSpec }, jiggle: null };
  }

  if (sole && kindChange) {
    // Already on the wall it docks on: across it slides, along it arrives.
    const [pos, sz] = acrossOf(sole);
    const [apos, asize] = alongOf(sole);
    anims[pos][1] = anims[sz][1] = motion(SPRING.slide);
    anims[apos][1] = anims[asize][1] = motion(notch ? SPRING.arriveNotch : SPRING.arrive);
    const jiggle = fromFree && rest && !reduced ? { amount: 0.2, wall: sole } : null;
    return { anims, pending: null, jiggle };
  }
  return { anims, pending: null, jiggle: null };
}

/**
 * A frame of a pending push: once the drop touches the wall (both walls for
 * a corner) it jiggles and springs back to its rest values. `v` holds the
 * channels' speeds. Returns null while it has not arrived.
 */
export function arrival(pending, cur, v, screen, { rest = true, reduced = false } = {}) {
  if (!pending) return null;
  const on = touched(cur, screen);
  const anims = {};
  pending.corners.forEach((r, i) => (anims[`r${i}`] = [r, reduced ? REDUCED : SPRING.settle]));
  const settle = reduced ? REDUCED : SPRING.settle;
  if (pending.type === 'corner') {
    if (!pending.walls.every((w) => on[w])) return null;
    for (const c of CHANNELS) anims[c] = [pending.rest[c], settle];
    // On the axis it came in faster along.
    const [a, b] = pending.walls;
    const sa = speedTowards(a, v);
    const sb = speedTowards(b, v);
    const wall = sa >= sb ? a : b;
    const jiggle = reduced ? null : { amount: -Math.min(0.22, 0.1 + Math.max(sa, sb) / 5000), wall };
    return { anims, jiggle };
  }
  if (!on[pending.wall]) return null;
  const [pos, sz] = acrossOf(pending.wall);
  const [apos, asize] = alongOf(pending.wall);
  anims[pos] = [pending.rest[pos], settle];
  anims[sz] = [pending.rest[sz], settle];
  anims[apos] = [pending.rest[apos], pending.alongSpec];
  anims[asize] = [pending.rest[asize], pending.alongSpec];
  const jiggle = rest && !reduced ? { amount: -Math.min(0.26, 0.12 + speedTowards(pending.wall, v) / 5000), wall: pending.wall } : null;
  return { anims, jiggle };
}

/** The kick that starts a jiggle of the given amount. */
export const jiggleKick = (amount) => (amount * 2 * Math.PI) / 0.32;

function pick(s) {
  return { x: s.x, y: s.y, w: s.w, h: s.h };
}

function clamp(v, lo, hi) {
  return hi < lo ? (lo + hi) / 2 : Math.min(Math.max(v, lo), hi);
}
