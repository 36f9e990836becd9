// Confetti particles: bursts from a point and a storm from the top; one
// frame loop that stops when no particle is left.

export const COLOURS = ['#e8712a', '#ffb37a', '#ffd166', '#fff3e0', '#7ad0c0', '#ff8a6e'];

export function particle(x, y, angle, speed, rnd = Math.random) {
  return {
    x,
    y,
    vx: Math.cos(angle) * speed,
    vy: Math.sin(angle) * speed,
    w: 5 + rnd() * 6,
    h: 3 + rnd() * 5,
    disc: rnd() < 0.25,
    rot: rnd() * Math.PI * 2,
    spin: (rnd() * 2 - 1) * 0.175,
    life: 90 + Math.floor(rnd() * 61),
    age: 0,
    wobble: rnd() * Math.PI * 2,
    colour: COLOURS[Math.floor(rnd() * COLOURS.length)]
  };
}

export function burstParticles(x, y, n = 70, rnd = Math.random) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const angle = -Math.PI / 2 + (rnd() * 2 - 1) * 0.75 * Math.PI;
    out.push(particle(x, y, angle, 9 * (0.35 + rnd() * 0.85), rnd));
  }
  return out;
}

export function waveParticles(width, n = 40, rnd = Math.random) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const angle = Math.PI / 2 + (rnd() * 2 - 1) * 0.45 * Math.PI;
    out.push(particle(rnd() * width, -10, angle, 3.5 * (0.35 + rnd() * 0.85), rnd));
  }
  return out;
}

/** One frame of motion; answers the particles still alive and on screen. */
export function step(particles, height) {
  const alive = [];
  for (const p of particles) {
    p.vy += 0.22;
    p.vx *= 0.985;
    p.vy *= 0.985;
    p.wobble += 0.12;
    p.x += p.vx + 0.6 * Math.sin(p.wobble);
    p.y += p.vy;
    p.rot += p.spin;
    p.age += 1;
    if (p.age < p.life && p.y < height + 20) alive.push(p);
  }
  return alive;
}

/** The opacity of a particle: the last 24 frames fade out. */
export const alpha = (p) => Math.max(0, Math.min(1, (p.life - p.age) / 24));
