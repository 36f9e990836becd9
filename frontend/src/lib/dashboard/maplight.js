// The memory map's light: the glow a node takes when a shockwave reaches
// it and how it fades, and the ripple a click on empty space sends out.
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
 * Fades every flash by e^-2dt over dt seconds. Returns whether anything
 * is still lit.
 */
export function fadeLight(g, dt) {
  const f = Math.exp(-2 * dt);
  let lit = false;
  for (const n of g.nodes) {
    if (!n.flash) continue;
    n.flash *= f;
    if (n.flash < 0.01) n.flash = 0;
    else lit = true;
  }
  return lit;
}

/** What glow adds to a node's alpha. */
export function glowAlpha(n) {
  return Math.min(0.5, 0.45 * (n.flash ?? 0));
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
