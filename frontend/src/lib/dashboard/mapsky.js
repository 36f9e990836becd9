// The memory map's sky: its background (a dark base with a vignette and a
// warm light near the top) and the glow of a nebula for each of the five
// most frequent kinds of page. The page draws without the GPU, so this
// layer sits on a canvas of its own under the map and is drawn again only
// when the camera or the view changed: a map that stands still costs
// nothing for it, however often the map above it is drawn. The background
// is painted here rather than by CSS gradients behind the canvases: the web
// view paints those again under every frame of the map (about 9 ms of a
// frame on a 1280 x 800 screen), where the layer's finished picture is only
// copied. The fine grain that dithers the soft gradients goes over the
// whole picture with each frame drawn (drawGrain).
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

// The grain is drawn in the map's drawing worker too, which has no document.
function canvasOf(w, h) {
  if (typeof document === 'undefined') return new OffscreenCanvas(w, h);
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
let grainPx = null;
/**
 * The window's grain pixels, made once; `px`: the page's, which its drawing
 * worker takes (see mapoffscreen.js) before its first frame, so that both
 * draw the same grain.
 */
export function windowGrain(px = null) {
  if (px && !grainPx) grainPx = px;
  if (!grainPx) grainPx = grainPixels();
  return grainPx;
}
function grainTile() {
  if (!grain) {
    grain = canvasOf(192, 192);
    const c = grain.getContext('2d');
    if (c) c.putImageData(new ImageData(windowGrain(), 192, 192), 0, 0);
  }
  return grain;
}
// The tile's pattern, made once per context it is drawn on.
const patterns = new WeakMap();

/** A random offset of the grain tile for the next frame (device pixels); none with reduced motion. */
export function grainOffset(reduced, random = Math.random) {
  return reduced ? { x: 0, y: 0 } : { x: Math.floor(random() * 192), y: Math.floor(random() * 192) };
}

/**
 * Adds the grain over all of ctx's canvas, its tile shifted by `offset`
 * (device pixels): a frame drawn takes a new offset, so the grain is film
 * rather than a pattern printed on the glass.
 */
export function drawGrain(ctx, offset) {
  let pattern = patterns.get(ctx);
  if (pattern === undefined) {
    pattern = ctx.createPattern?.(grainTile(), 'repeat') ?? null;
    patterns.set(ctx, pattern);
  }
  if (!pattern) return;
  const w = ctx.canvas.width;
  const h = ctx.canvas.height;
  const ox = ((offset.x % 192) + 192) % 192;
  const oy = ((offset.y % 192) + 192) % 192;
  ctx.setTransform(1, 0, 0, 1, ox, oy);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = pattern;
  ctx.fillRect(-ox, -oy, w, h);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
}

/** The background's base colour. */
export const BASE = [10, 11, 17];
/** The vignette's rim colour, and how far towards it the rim goes. */
export const RIM = [2, 3, 8];
export const RIM_MIX = 0.6;
const rgb = (c) => `rgb(${c.map((v) => Math.round(v * 100) / 100).join(',')})`;

/**
 * The background as stops of two elliptic gradients over a canvas of w x h:
 * the vignette (centre 50 %, 45 %, radii 130 % and 110 %: clear up to 0.55,
 * then towards the rim colour, RIM_MIX of the way at the rim) and the warm
 * light (centre 50 %, 30 %, radii 90 % and 70 %: (232, 113, 42) at 0.09,
 * gone by 0.7). [{cx, cy, rx, ry, stops: [[offset, colour], ...]}]
 */
export function backgroundLayers(w, h) {
  const rim = BASE.map((c, i) => c + (RIM[i] - c) * RIM_MIX);
  return [
    { cx: 0.5 * w, cy: 0.45 * h, rx: 1.3 * w, ry: 1.1 * h, stops: [[0, rgb(BASE)], [0.55, rgb(BASE)], [1, rgb(rim)]] },
    { cx: 0.5 * w, cy: 0.3 * h, rx: 0.9 * w, ry: 0.7 * h, stops: [[0, 'rgba(232,113,42,0.09)'], [0.7, 'rgba(232,113,42,0)'], [1, 'rgba(232,113,42,0)']] }
  ];
}

const NEBULA_SCALE = 0.25;
let nebulaLayer = null;
function nebulaLayerOf(w, h) {
  if (!nebulaLayer || nebulaLayer.width !== w || nebulaLayer.height !== h) nebulaLayer = canvasOf(w, h);
  return nebulaLayer;
}

// The background of a canvas of w x h, painted once per size: the layer is
// drawn again for every few pixels the camera moves while a map unfolds,
// and copying the finished background costs a fraction of its gradients.
let base = null;
/** The sky's background on a canvas of w x h device pixels, made once per size. */
export function backgroundOf(w, h) {
  if (base && base.width === w && base.height === h) return base;
  base = canvasOf(w, h);
  const ctx = base.getContext('2d');
  if (!ctx) return base;
  for (const layer of backgroundLayers(w, h)) {
    // An ellipse is a circle of radius 1 scaled by its radii.
    const fill = ctx.createRadialGradient(0, 0, 0, 0, 0, 1);
    for (const [at, col] of layer.stops) fill.addColorStop(at, col);
    ctx.setTransform(layer.rx, 0, 0, layer.ry, layer.cx, layer.cy);
    ctx.fillStyle = fill;
    ctx.fillRect(-layer.cx / layer.rx, -layer.cy / layer.ry, w / layer.rx, h / layer.ry);
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  return base;
}

// Paints the background under what the canvas holds (destination-over).
function paintBackground(ctx) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalCompositeOperation = 'destination-over';
  ctx.drawImage(backgroundOf(ctx.canvas.width, ctx.canvas.height), 0, 0);
}

/** The nebulae's alpha while the map fades in by `intro` (0..1). */
export function nebulaAlpha(intro = 1) {
  return 0.085 * intro;
}

/**
 * Adds the nebulae at `places` (from nebulaPlaces) onto ctx, whose pixels
 * are `s` of a CSS pixel each, at `alpha`, on a canvas of
 * width x height CSS pixels. Returns the box they cover, in ctx's pixels
 * ({x0, y0, x1, y1}; empty when there are none).
 */
export function addNebulae(ctx, places, s, alpha, width, height) {
  const box = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  ctx.globalCompositeOperation = 'lighter';
  ctx.globalAlpha = alpha;
  for (const nb of places) {
    const r = clamp(nb.r, 1, 4 * Math.max(width, height)) * s;
    const x = nb.x * s - r;
    const y = nb.y * s - r;
    ctx.drawImage(glowOf(nb.color), x, y, 2 * r, 2 * r);
    box.x0 = Math.min(box.x0, Math.floor(x));
    box.y0 = Math.min(box.y0, Math.floor(y));
    box.x1 = Math.max(box.x1, Math.ceil(x + 2 * r));
    box.y1 = Math.max(box.y1, Math.ceil(y + 2 * r));
  }
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  return box;
}

/**
 * Draws the sky layer: the background and over it the nebulae added as
 * glows at alpha 0.085 (none in low-power mode); with `gpu` the GPU paints
 * both, and the layer is left empty.
 * `scene`: {g, cam, view, fitZoom, width, height (CSS pixels), dpr, t (ms), animated, lowPower,
 * intro (0..1, the map's fade-in), gpu}. Returns whether it drew anything:
 * an empty layer is best not shown at all.
 */
export function drawSky(ctx, scene) {
  const { g, cam, view, fitZoom, dpr } = scene;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  if (scene.gpu) return false;
  // The nebulae add up among themselves, and the background goes under
  // them: the layer of glows laid over it.
  // They are hundreds of pixels wide and softer still (a 192 px image
  // stretched over them): they are added on a layer of a quarter of the
  // size across, which is then stretched over the sky, where five of them
  // at full size blended millions of pixels each time the camera moved.
  if (!scene.lowPower && g) {
    const w = ctx.canvas.width;
    const h = ctx.canvas.height;
    const layer = nebulaLayerOf(Math.ceil(w * NEBULA_SCALE), Math.ceil(h * NEBULA_SCALE));
    const lctx = layer.getContext('2d');
    const into = lctx ?? ctx;
    const s = lctx ? NEBULA_SCALE * dpr : dpr;
    if (lctx) {
      lctx.setTransform(1, 0, 0, 1, 0, 0);
      lctx.globalAlpha = 1;
      lctx.globalCompositeOperation = 'source-over';
      lctx.clearRect(0, 0, layer.width, layer.height);
    }
    const places = nebulaPlaces(g, cam, view, fitZoom, scene.t ?? 0, scene.animated === true);
    addNebulae(into, places, s, nebulaAlpha(scene.intro), scene.width, scene.height);
    if (lctx) ctx.drawImage(layer, 0, 0, layer.width, layer.height, 0, 0, layer.width / NEBULA_SCALE, layer.height / NEBULA_SCALE);
  }
  paintBackground(ctx);
  ctx.globalCompositeOperation = 'source-over';
  return true;
}
