// Flappy Quib's rules: the quib swims up with each stroke and sinks, gaps in
// the seagrass come from the right, and a run ends at the ceiling, the
// ground or a blade. Pure functions of the state, so that a frame is one call.
import { initialsOf, DEFAULT_NAME } from '../analytics.js';

export const STROKE = -365;
export const GRAVITY = 920;
export const MAX_FALL = 540;
export const SPEED = 128;
export const SPAWN_S = 1.38;
export const FIRST_SPAWN_S = 0.85;
export const RADIUS = 15;
export const GROUND = 19;
export const CEILING = 8;
export const MIN_W = 260;
export const MIN_H = 320;
export const BEST_KEY = 'tarnwick.flappy_quib.best';
export const CLIENT_KEY = 'tarnwick.flappy_quib.client_id';
export const BLADES = 15;
export const PLOP_VOLUME = 0.34;
export const ACCESSIBLE_NAME = 'Flappy Quib. Press either Alt key to swim through seagrass.';

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

/** The playing field of an element of `w` × `h` (never smaller than 260 × 320). */
export function field(w, h) {
  const width = Math.max(MIN_W, Math.floor(w) || 0);
  const height = Math.max(MIN_H, Math.floor(h) || 0);
  return { width, height, quibX: clamp(width * 0.26, 76, 96), startY: height * 0.46 };
}

export function newGame(f) {
  return { phase: 'ready', score: 0, y: f.startY, vy: 0, rot: 0, kick: 0, spawnIn: FIRST_SPAWN_S, obstacles: [], t: 0 };
}

/** A stroke: starts a run before or after one, swims up during one. */
export function stroke(s, f) {
  if (s.phase !== 'running')
    return { ...newGame(f), phase: 'running', vy: STROKE, kick: 1, spawnIn: FIRST_SPAWN_S };
  return { ...s, vy: STROKE, kick: 1 };
}

// A small generator of numbers in 0..1 from a seed, so that an obstacle's
// blades look the same in every frame.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const GREENS = ['#2f8f4e', '#3fa55c', '#27744a', '#4cb86a', '#1f6b43'];

/** The seagrass of an obstacle: offset across it, height share, bend, width and colour of each blade. */
export function blades(seed) {
  const r = seeded(seed);
  return Array.from({ length: BLADES }, () => ({
    offset: r(),
    height: 0.7 + 0.3 * r(),
    bend: (r() - 0.5) * 2,
    width: 3 + 4 * r(),
    color: GREENS[Math.floor(r() * GREENS.length)]
  }));
}

export function obstacle(f, random) {
  const width = clamp(f.width * 0.14, 42, 54);
  const gapH = clamp(f.height * 0.3, 134, 164);
  const lo = 56 + gapH / 2;
  const hi = Math.max(lo + 1, f.height - 67 - gapH / 2);
  const gapY = lo + random() * (hi - lo);
  const seed = Math.floor(random() * 2 ** 31);
  return { x: f.width + 4, width, gapH, gapY, scored: false, seed, blades: blades(seed) };
}

/** Whether the quib at (x, y) touches the ceiling, the ground or a blade. */
export function hits(s, f) {
  if (s.y - RADIUS < CEILING || s.y + RADIUS > f.height - GROUND) return true;
  return s.obstacles.some(
    (o) =>
      f.quibX + RADIUS > o.x &&
      f.quibX - RADIUS < o.x + o.width &&
      (s.y - RADIUS < o.gapY - o.gapH / 2 || s.y + RADIUS > o.gapY + o.gapH / 2)
  );
}

/** One frame of `dtMs` (clamped to 0..33 ms). */
export function step(s, f, dtMs, random = Math.random) {
  const dt = clamp(Number(dtMs) || 0, 0, 33) / 1000;
  if (s.phase !== 'running') return { ...s, t: s.t + dt * 1000 };
  const vy = Math.min(s.vy + GRAVITY * dt, MAX_FALL);
  const y = s.y + vy * dt;
  const target = clamp(vy / 520, -0.55, 0.82);
  const rot = s.rot + (target - s.rot) * 0.18;
  const kick = Math.max(0, s.kick - 4.5 * dt);
  let spawnIn = s.spawnIn - dt;
  let obstacles = s.obstacles.map((o) => ({ ...o, x: o.x - SPEED * dt }));
  if (spawnIn <= 0) {
    obstacles.push(obstacle(f, random));
    spawnIn += SPAWN_S;
  }
  let score = s.score;
  for (const o of obstacles)
    if (!o.scored && o.x + o.width < f.quibX - RADIUS) {
      o.scored = true;
      score += 1;
    }
  obstacles = obstacles.filter((o) => o.x + o.width > -24);
  const next = { ...s, vy, y, rot, kick, spawnIn, obstacles, score, t: s.t + dt * 1000 };
  return hits(next, f) ? { ...next, phase: 'over' } : next;
}

/** The initials a player goes by ("?" without a name or with the default one). */
export function initials(name) {
  const n = String(name ?? '').trim();
  if (!n || n === DEFAULT_NAME) return '?';
  return initialsOf(n);
}

/**
 * The "Top Scores" card: the first five entries with their position, the
 * first three marked, and the player's own row when its position is the
 * player's rank and its name and score are the player's.
 */
export function boardRows(entries, { rank = null, name = '', score = null } = {}) {
  const list = Array.isArray(entries) ? entries : [];
  return list.slice(0, 5).map((e, i) => ({
    position: i + 1,
    name: String(e?.name ?? ''),
    score: Number(e?.score) || 0,
    top: i < 3,
    own: rank === i + 1 && String(e?.name ?? '') === name && Number(e?.score) === score
  }));
}

/** The board of a gateway answer: its `entries`, or none. */
export function entriesOf(answer) {
  return Array.isArray(answer?.entries) ? answer.entries : [];
}

/** The rank of a gateway answer, when it is a number. */
export function rankOf(answer) {
  return typeof answer?.rank === 'number' && Number.isFinite(answer.rank) ? answer.rank : null;
}

/** Whether a chat message asks for the game rather than the assistant. */
export function asksForGame(text) {
  const t = ` ${String(text ?? '')
    .toLowerCase()
    .replace(/['’]/g, '')
    .replace(/[^a-z0-9]+/g, ' ')
    .trim()} `;
  const patterns = [
    / (im|i am)( (so|really|very|super))? bored /,
    / (lets|let us|can we|could we|wanna|want to) (play|start)( a| the)? game /,
    / (play|start|open|launch) (flappy quib|a game|the game|game) /,
    / flappy quib /
  ];
  return patterns.some((p) => p.test(t));
}
