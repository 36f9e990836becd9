// The bubbles the quib beside the field blows while the user dictates: how
// far the voice stands above the room's own noise decides how many rise.

export const MAX_BUBBLES = 8;
// After listening ended, the last bubbles get this long to finish.
export const LINGER_MS = 3000;

/** Moves `current` towards `target` as a first-order lag of time constant `tau` (s). */
export const approach = (current, target, dtS, tau) => current + (target - current) * (1 - Math.exp(-dtS / tau));

const clamp01 = (v) => Math.min(1, Math.max(0, v));

/**
 * The voice's loudness over the noise floor, and the bubbles it blows.
 * `random` gives numbers in [0, 1).
 */
export function createBubbles({ random = Math.random } = {}) {
  let floor = 0;
  let loudS = 0;
  let intensity = 0;
  let carry = 0;
  let nextId = 1;

  const spread = (centre, half) => centre + (random() * 2 - 1) * half;
  const bubble = () => ({
    id: nextId++,
    size: 2.5 + 2 * random() + 2 * intensity,
    x: spread(24, 2),
    y: spread(15, 1.5),
    drift: spread(3, 4),
    rise: 13 + 11 * random(),
    dur: 900 + 500 * random()
  });

  return {
    get floor() {
      return floor;
    },
    get intensity() {
      return intensity;
    },
    /**
     * One animation frame of `dtMs` (clamped to 1..50 ms) at audio `level`;
     * returns the bubbles born in it, with `alive` already on screen.
     */
    step(dtMs, level, listening, shown, alive) {
      const dt = Math.min(50, Math.max(1, Number(dtMs) || 0)) / 1000;
      const l = clamp01(Number(level) || 0);
      // Quiet (near the floor): the floor follows the room, quickly up and
      // slowly down. Loud: after 4 s of it the floor creeps up too, so a
      // steady noise stops counting as a voice.
      if (l < floor + 0.03) {
        floor = approach(floor, l, dt, l > floor ? 0.6 : 4);
        loudS = 0;
      } else {
        loudS += dt;
        if (loudS >= 4) floor = approach(floor, l, dt, 3);
      }
      const target = listening ? clamp01((l - floor - 0.022) / 0.19) : 0;
      intensity = approach(intensity, target, dt, target > intensity ? 0.06 : 0.45);
      const born = [];
      if (!listening || !shown) {
        carry = 0;
        return born;
      }
      carry += (0.55 + 5 * intensity) * dt;
      while (carry >= 1) {
        carry -= 1;
        if (alive + born.length < MAX_BUBBLES) born.push(bubble());
      }
      return born;
    },
    reset() {
      floor = 0;
      loudS = 0;
      intensity = 0;
      carry = 0;
    }
  };
}
