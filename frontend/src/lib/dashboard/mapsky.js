// The memory map's sky: the glow of a nebula for each of the five most
// frequent kinds of page, and a fine grain over it that dithers the soft
// gradients of the page's background. The page draws without the GPU, so
// this layer sits on a canvas of its own under the map and is drawn again
// only when the camera or the view changed: a map that stands still costs
// nothing for it, however often the map above it is drawn.
import { colorOf, projectPoint } from './mapgraph.js';

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * The nebulae of graph g, made once per graph: for each of the five most
 * frequent types (most pages first) its colour, a place at an angle and at
 * 0.12 to 0.57 of the ring's radius, a size of 0.9 to 1.7 of it, and the
 * phase of its sway.
 */
export function nebulae(g, random = Math.random) {
  if (g.nebulae) return g.nebulae;
  const counts = new Map();
  for (const n of g.nodes) counts.set(n.type, (counts.get(n.type) ?? 0) + 1);
  const types = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([t]) => t);
  g.nebulae = types.map((type) => ({
    type,
    color: colorOf(type),
    angle: random() * Math.PI * 2,
    at: 0.12 + 0.45 * random(),
    size: 0.9 + 0.8 * random(),
    phase: random() * Math.PI * 2
  }));
  return g.nebulae;
}

/**
 * Where each nebula shows at `ms` under camera cam and view: screen centre
 * and radius (CSS pixels). They sway slowly when `animated`.
 */
export function nebulaPlaces(g, cam, view, fitZoom, ms, animated, random = Math.random) {
  const L = g.ringL;
  return nebulae(g, random).map((nb) => {
    const a = nb.angle + (animated ? 0.35 * Math.sin(5e-5 * ms + nb.phase) : 0);
    const p = projectPoint(g, view, cam.k, fitZoom, Math.cos(a) * nb.at * L, Math.sin(a) * nb.at * L, 0);
    return { color: nb.color, x: p.x * cam.k + cam.tx, y: p.y * cam.k + cam.ty, r: nb.size * L * cam.k * p.pers * 1.7 };
  });
}

/**
 * What the sky layer showed: redrawn only when this changes. The nebulae
 * are soft and hundreds of pixels wide: a pan under 2 px, a zoom under 1 %
 * or a turn under 0.005 rad does not show in them, and waits for the next
 * change that does (while a large map unfolds, the camera moves a little
 * every frame, and the layer was drawn anew for each).
 */
export function skyKey(g, cam, view, width, height, dpr, intro = 1) {
  const q = (v, step) => Math.round(v / step);
  return [
    q(Math.log(cam.k), 0.01), q(cam.tx, 2), q(cam.ty, 2), q(view.yaw, 0.005), q(view.pitch, 0.005), q(view.b, 0.01),
    width, height, dpr, q(g.ringL, 1), g.nodes.length, q(intro, 0.01)
  ].join('|');
}

function canvasOf(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

// The nebula's glow: a 192 px radial fall-off of its colour, made once per colour.
const glows = new Map();
function glowOf(color) {
  let sprite = glows.get(color);
  if (!sprite) {
    sprite = canvasOf(192, 192);
    const c = sprite.getContext('2d');
    if (c) {
      const glow = c.createRadialGradient(96, 96, 0, 96, 96, 96);
      glow.addColorStop(0, color + '70');
      glow.addColorStop(0.3, color + '2e');
      glow.addColorStop(1, color + '00');
      c.fillStyle = glow;
      c.fillRect(0, 0, 192, 192);
    }
    glows.set(color, sprite);
  }
  return sprite;
}

/**
 * The grain: a 192 x 192 tile of channel values 0, 85, 170 or 255 at alpha
 * 3/255, made once per window.
 */
export function grainPixels(random = Math.random) {
  const px = new Uint8ClampedArray(192 * 192 * 4);
  for (let i = 0; i < px.length; i += 4) {
    px[i] = 85 * Math.floor(random() * 4);
    px[i + 1] = 85 * Math.floor(random() * 4);
    px[i + 2] = 85 * Math.floor(random() * 4);
    px[i + 3] = 3;
  }
  return px;
}
let grain = null;
function grainTile() {
  if (!grain) {
    grain = canvasOf(192, 192);
    const c = grain.getContext('2d');
    if (c) c.putImageData(new ImageData(grainPixels(), 192, 192), 0, 0);
  }
  return grain;
}

/**
 * Draws the sky layer: the nebulae added as glows at alpha 0.085 (none in
 * low-power mode, nor when the GPU background paints them: `gpu`), then the
 * grain at a fixed offset over all of it.
 * `scene`: {g, cam, view, fitZoom, width, height (CSS pixels), dpr, t (ms), animated, lowPower,
 * intro (0..1, the map's fade-in), gpu}.
 */
export function drawSky(ctx, scene) {
  const { g, cam, view, fitZoom, dpr } = scene;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  if (!scene.lowPower && !scene.gpu) {
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = 0.085 * (scene.intro ?? 1);
    for (const nb of nebulaPlaces(g, cam, view, fitZoom, scene.t ?? 0, scene.animated === true)) {
      const r = clamp(nb.r, 1, 4 * Math.max(scene.width, scene.height)) * dpr;
      ctx.drawImage(glowOf(nb.color), nb.x * dpr - r, nb.y * dpr - r, 2 * r, 2 * r);
    }
    ctx.globalCompositeOperation = 'source-over';
  }
  const tile = grainTile();
  const pattern = ctx.createPattern?.(tile, 'repeat');
  if (pattern) {
    ctx.globalAlpha = 1;
    ctx.fillStyle = pattern;
    ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  }
  ctx.globalAlpha = 1;
}
