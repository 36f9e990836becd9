// The memory map's light: the glow a node takes when a shockwave reaches
// it or a pulse leaves it, how it fades, the sparks a pulse sends along the
// links, and the ripple a click on empty space sends out.
import { h } from './mapgraph.js';

export const RIPPLE_MS = 900;
export const MAX_RIPPLES = 6;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * A click on empty space at world point (wx, wy) with zoom k: every node
 * within reach is pushed away (the nearer the harder), kicked in depth and
 * lit. Returns the number of nodes it reached.
 */
export function shockwave(g, wx, wy, k, threeD = false) {
  const R = 150 / clamp(k, 0.5, 1.5);
  let reached = 0;
  for (const n of g.nodes) {
    const dx = n.x - wx;
    const dy = n.y - wy;
    const d = Math.max(6, Math.hypot(dx, dy));
    if (d >= R) continue;
    const push = 26 * (1 - d / R);
    const len = Math.hypot(dx, dy) || 1;
    // A node right at the click point goes off in a direction of its own.
    const [ux, uy] = Math.hypot(dx, dy) > 0 ? [dx / len, dy / len] : [Math.cos(n.i * 2.39996), Math.sin(n.i * 2.39996)];
    n.x += ux * push;
    n.y += uy * push;
    n.z += (h(n.i, 17) - 0.5) * push * (threeD ? 1.2 : 0.4);
    n.flash = (n.flash ?? 0) + 0.9 * (1 - d / R);
    reached += 1;
  }
  g.alpha = Math.max(g.alpha, 0.3);
  return reached;
}

/**
 * Fades every flash by e^-2dt and every ember by e^-0.45dt over dt
 * seconds. Returns whether anything is still lit.
 */
export function fadeLight(g, dt) {
  const f = Math.exp(-2 * dt);
  const e = Math.exp(-0.45 * dt);
  let lit = false;
  for (const n of g.nodes) {
    if (!n.flash && !n.ember) continue;
    n.flash = (n.flash ?? 0) * f;
    n.ember = (n.ember ?? 0) * e;
    if (n.flash < 0.01 && n.ember < 0.01) n.flash = n.ember = 0;
    else lit = true;
  }
  return lit;
}

/** What glow adds to a node's alpha. */
export function glowAlpha(n) {
  return Math.min(0.5, 0.45 * (n.flash ?? 0)) + 0.25 * (n.ember ?? 0);
}

/**
 * The rings of a ripple `age` ms old at zoom k: [{r, alpha, width, color}]
 * and its glow {r, alpha}; null once it is over.
 */
export function rippleRings(age, k) {
  const p = age / RIPPLE_MS;
  if (p < 0 || p >= 1) return null;
  const ease = (x) => 1 - Math.pow(1 - x, 3);
  const rings = [{ r: (14 + 200 * ease(p)) * k, alpha: (1 - p) * 0.55, width: 2.6 * (1 - p) + 0.4, color: '#ffd9b0' }];
  const p2 = (p - 0.18) / 0.82;
  if (p2 > 0) rings.push({ r: (10 + 150 * ease(p2)) * k, alpha: (1 - p2) * 0.3, width: 2.6 * (1 - p2) + 0.4, color: '#ffd9b0' });
  return { rings, glow: { r: (90 + 60 * ease(p)) * k, alpha: Math.pow(1 - p, 2) * 0.85, color: '#ffb37a' } };
}

// Sparks: at most this many alive, and none beyond the third hop.
export const MAX_SPARKS = 121;
const MAX_HOPS = 3;
// A spark fades out over the last part of its life, after it arrived.
export const SPARK_END = 1.45;

// Each node's linked neighbours, made once per graph.
function neighboursOf(g) {
  if (!g.adjacent) {
    g.adjacent = g.nodes.map(() => []);
    for (const l of g.links) {
      g.adjacent[l.s].push(l.t);
      g.adjacent[l.t].push(l.s);
    }
  }
  return g.adjacent;
}

// The colour of a link: its endpoint with more mentions.
function sparkColor(g, a, b) {
  const link = g.links.find((l) => (l.s === a && l.t === b) || (l.s === b && l.t === a));
  return link ? link.color : '#fff8ee';
}

function spark(g, from, to, hop, random) {
  return { from, to, hop, t: 0, speed: 1.4 + 0.8 * random(), arrived: false, color: sparkColor(g, from, to) };
}

/**
 * A pulse of node i: it flares, and sparks leave it towards up to six of
 * its neighbours chosen at random. Returns the sparks list with the new ones.
 */
export function pulse(g, i, sparks, random = Math.random) {
  const n = g.nodes[i];
  n.flash = Math.min(1.6, (n.flash ?? 0) + 1.1);
  n.ember = Math.min(1, (n.ember ?? 0) + 0.9);
  const near = [...neighboursOf(g)[i]];
  for (let k = near.length - 1; k > 0; k--) {
    const j = Math.floor(random() * (k + 1));
    [near[k], near[j]] = [near[j], near[k]];
  }
  const out = [...sparks];
  for (const j of near.slice(0, 6)) if (out.length < MAX_SPARKS) out.push(spark(g, i, j, 1, random));
  return out;
}

/**
 * Moves every spark on by dt seconds. One that arrives lights its node (less
 * at each hop) and may go on to each other neighbour (with chance 0.5/hop)
 * while it has hops left and there is room; one past its end is gone.
 */
export function stepSparks(g, sparks, dt, random = Math.random) {
  const out = [];
  const born = [];
  for (const s of sparks) {
    const t = s.t + s.speed * dt;
    if (t >= SPARK_END) continue;
    const next = { ...s, t };
    if (t >= 1 && !s.arrived) {
      next.arrived = true;
      const n = g.nodes[s.to];
      n.flash = Math.min(1.5, (n.flash ?? 0) + 0.9 / s.hop);
      n.ember = Math.min(1, (n.ember ?? 0) + 0.7 / s.hop);
      if (s.hop < MAX_HOPS)
        for (const k of neighboursOf(g)[s.to])
          if (k !== s.from && random() < 0.5 / s.hop) born.push(spark(g, s.to, k, s.hop + 1, random));
    }
    out.push(next);
  }
  for (const b of born) if (out.length < MAX_SPARKS) out.push(b);
  return out;
}

/** Where a spark is between its ends (0..1), and how bright it is. */
export function sparkLook(s) {
  return { at: Math.min(1, s.t), alpha: s.t <= 1 ? 1 : Math.max(0, 1 - (s.t - 1) / (SPARK_END - 1)) };
}

// What runs on its own while someone is at the map: a pulse every few
// seconds, lights travelling along the links, a shooting star now and then.
// A map nobody is at stands still and draws nothing, so the page starts
// these only while the pointer is over the map or the user acts there.

/** Milliseconds to the next automatic pulse: 1.8 to 3.6 s. */
export const pulseDelay = (random = Math.random) => 1800 + 1800 * random();

/**
 * The node an automatic pulse leaves from, or -1: during a meaning search a
 * random lens node; otherwise, of four random links, the higher-degree end
 * of the best, a link scoring its end's degree plus 12 when fresh.
 */
export function autoPulseNode(g, lensNodes = null, random = Math.random) {
  if (!g.links.length) return -1;
  if (lensNodes) return lensNodes.length ? lensNodes[Math.floor(random() * lensNodes.length)] : -1;
  let best = -1;
  let bestScore = -Infinity;
  for (let k = 0; k < 4; k++) {
    const l = g.links[Math.floor(random() * g.links.length)];
    const end = g.nodes[l.t].degree > g.nodes[l.s].degree ? l.t : l.s;
    const score = g.nodes[end].degree + (g.nodes[end].fresh ? 12 : 0);
    if (score > bestScore) [best, bestScore] = [end, score];
  }
  return best;
}

// The 150 links with the most mentions between their ends, made once per graph.
function busiestLinks(g) {
  if (!g.busiest) {
    const m = (l) => g.nodes[l.s].mentions + g.nodes[l.t].mentions;
    g.busiest = [...g.links].sort((a, b) => m(b) - m(a)).slice(0, 150);
  }
  return g.busiest;
}

// The links with a fresh end, made again when the graph's ages were read again.
function freshLinks(g) {
  if (!g.fresh || g.fresh.of !== g.agedAt) {
    g.fresh = { of: g.agedAt, links: g.links.filter((l) => g.nodes[l.s].fresh || g.nodes[l.t].fresh) };
  }
  return g.fresh.links;
}

/**
 * Lights travelling along links, moved on by dt seconds, with new ones
 * born: two tries a frame at 0.3 each, up to min(34, links/5), or with a
 * focus min(12, its links) along the focus's own links. Others run along the
 * fresh links 60 % of the time (when there are any), else the busiest ones.
 * Each light: {s, t (node indexes, from and to), at (0..1), speed (per s), inFocus}.
 */
export function stepLights(g, lights, dt, focus = null, random = Math.random, spawn = true) {
  const out = [];
  for (const l of lights) {
    const at = l.at + l.speed * dt;
    if (at < 1) out.push({ ...l, at });
  }
  const focusLinks = focus ? g.links.filter((l) => l.s === focus.i || l.t === focus.i) : null;
  const most = focusLinks ? Math.min(12, focusLinks.length) : Math.min(34, Math.ceil(g.links.length / 5));
  for (let k = 0; k < (spawn ? 2 : 0); k++) {
    if (out.length >= most || random() >= 0.3) continue;
    let pool = focusLinks;
    if (!pool) {
      const fresh = freshLinks(g);
      pool = fresh.length && random() < 0.6 ? fresh : busiestLinks(g);
    }
    if (!pool.length) continue;
    const link = pool[Math.floor(random() * pool.length)];
    const forward = random() < 0.5;
    out.push({
      s: forward ? link.s : link.t,
      t: forward ? link.t : link.s,
      at: 0,
      speed: 0.5 + 0.7 * random(),
      inFocus: !focus || link.s === focus.i || link.t === focus.i
    });
  }
  return out;
}

/** A light's brightness along its way: sin(pi t), dimmed off the focus. */
export function lightAlpha(l) {
  return Math.sin(Math.PI * l.at) * (l.inFocus ? 1 : 0.25);
}

/** Milliseconds to the next shooting star: 5 to 12 s. */
export const starDelay = (random = Math.random) => 5000 + 7000 * random();

/**
 * A shooting star over a canvas `width` wide: from a random x above the
 * top, ±260-560 px/s across and 140-360 px/s down, for 0.7 to 1.1 s.
 */
export function shootingStar(width, at, random = Math.random) {
  const side = random() < 0.5 ? -1 : 1;
  return {
    x: random() * width,
    y: -10,
    vx: side * (260 + 300 * random()),
    vy: 140 + 220 * random(),
    life: 700 + 400 * random(),
    at
  };
}

/** Where a shooting star is at `ms` and how bright: null once it is over. */
export function shootingStarAt(star, ms) {
  const p = (ms - star.at) / star.life;
  if (p < 0 || p >= 1) return null;
  const s = (ms - star.at) / 1000;
  return { x: star.x + star.vx * s, y: star.y + star.vy * s, alpha: 0.5 * Math.sin(Math.PI * p), vx: star.vx, vy: star.vy };
}
