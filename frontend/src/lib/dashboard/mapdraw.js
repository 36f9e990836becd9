// Drawing one frame of the memory map on a 2D canvas.
//
// The page's canvas is drawn by the CPU, where the cost of a frame is the
// number of separate drawing calls and the pixels they touch: lines of one
// look go out as one path, and glows and node discs are copied 1:1 from
// small images made once per colour and size on screen and kept for the
// window's life, so that a visit draws its first frame without making them
// again.
import { colorOf, project, FLAT_VIEW } from './mapgraph.js';
import { glowAlpha, rippleRings, sparkLook, lightAlpha } from './maplight.js';
import { labelStrength, labelBox, chooseLabels, easeLabel, LABEL_SEEN } from './mapfocus.js';
import { drawGrain, addNebulae } from './mapsky.js';

// Sizes on screen are rounded to steps of a few per cent: close enough that
// no step shows, few enough that a map's first frame makes few images.
function stepped(devicePx, step, lo, hi) {
  const s = Math.log(step);
  return Math.min(hi, Math.max(lo, Math.round(Math.exp(Math.round(Math.log(devicePx) / s) * s))));
}

// In a worker (see mapoffscreen.js) there is no document: its images are
// offscreen canvases.
function canvasOf(w, h) {
  if (typeof document === 'undefined') return new OffscreenCanvas(w, h);
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

/** A cache of images by key that starts over once it holds `limit` of them. */
function imageCache(limit) {
  const m = new Map();
  return (key, make) => {
    let v = m.get(key);
    if (!v) {
      // Zooming far in and out would keep every size: the cache starts over.
      if (m.size >= limit) m.clear();
      v = make();
      m.set(key, v);
    }
    return v;
  };
}

const glows = imageCache(300);
// The glow around a node: a radial fall-off of its colour, soft enough for
// steps of 8 %.
function glowAt(color, devicePx, largest = 360) {
  const px = stepped(devicePx, 1.08, 2, largest);
  return glows(`${color}|${px}`, () => {
    const sprite = canvasOf(px, px);
    const c = sprite.getContext('2d');
    if (c) {
      const r = px / 2;
      const glow = c.createRadialGradient(r, r, 0, r, r, r);
      glow.addColorStop(0, color + '70');
      glow.addColorStop(0.3, color + '2e');
      glow.addColorStop(1, color + '00');
      c.fillStyle = glow;
      c.fillRect(0, 0, px, px);
    }
    return sprite;
  });
}

// Halos and glows are soft: they are drawn at half the canvas's resolution
// on a layer of their own, laid over the map in one copy. A map of a
// thousand pages blends millions of pixels of glow a frame, and a layer of
// half the size blends a quarter of them. The wide ones, every halo and
// each glow at least 36 px across, go to a layer of a quarter of the size
// across, stretched over the half-size one (or, with no small glow, over
// the map) in one copy: a fall-off that wide and smooth shows the same from
// a sixteenth of the pixels, and those glows are most of the pixels a frame
// blends. In low-power mode (frames have run long for a while) every glow
// left is on the quarter-size layer: those of the bigger pages, at least
// 36 px wide.
const GLOW_SCALE = 0.5;
const WIDE_GLOW_SCALE = 0.25;
const WIDE_GLOW_PX = 36;
const glowLayers = new Map();
function glowLayerOf(w, h, scale) {
  const lw = Math.ceil(w * scale);
  const lh = Math.ceil(h * scale);
  let layer = glowLayers.get(scale);
  if (!layer || layer.width !== lw || layer.height !== lh) glowLayers.set(scale, (layer = canvasOf(lw, lh)));
  return layer;
}

/** `color` (#rrggbb) mixed by `t` (0..1) towards `to` ([r, g, b]), as rgba text with alpha `a`. */
export function mix(color, to, t, a = 1) {
  const v = parseInt(color.slice(1), 16);
  const ch = [(v >> 16) & 255, (v >> 8) & 255, v & 255].map((c, i) => Math.round(c + (to[i] - c) * t));
  return `rgba(${ch[0]},${ch[1]},${ch[2]},${a})`;
}
const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];

/**
 * The stops of a node's core: sharp, a sphere lit from the upper left (its
 * colour mixed 55 % towards white, the colour at 55 %, 25 % towards black at
 * the rim); out of focus by `blur` (1 to 6), a soft disc (22 % towards white
 * at the centre, the colour until 1 - min(0.92, 0.2 + 0.12 blur), clear at
 * the rim). [[offset, colour], ...]
 */
export function coreStops(color, blur = 0) {
  if (blur <= 0) return [[0, mix(color, WHITE, 0.55)], [0.55, mix(color, WHITE, 0)], [1, mix(color, BLACK, 0.25)]];
  return [[0, mix(color, WHITE, 0.22)], [1 - Math.min(0.92, 0.2 + 0.12 * blur), mix(color, WHITE, 0)], [1, mix(color, WHITE, 0, 0)]];
}

const discs = imageCache(400);
// A node's core in its colour, with its radius in device pixels in steps of
// half a pixel below 8 and of 5 % above (a disc's edge shows its size), and
// its blur in whole steps (0 sharp, 1 to 6 out of focus).
function discAt(color, radiusPx, blur = 0) {
  const r = radiusPx < 8 ? Math.max(0.5, Math.round(radiusPx * 2) / 2) : stepped(radiusPx, 1.05, 8, 240);
  return discs(`${color}|${r}|${blur}`, () => {
    const side = Math.ceil(2 * r) + 2;
    const sprite = canvasOf(side, side);
    const c = sprite.getContext('2d');
    if (c) {
      const m = side / 2;
      // Below a few pixels the shading would not show: a plain disc.
      const fill =
        r < 3 && blur === 0
          ? color
          : blur === 0
            ? c.createRadialGradient(m - 0.07 * 2 * r, m - 0.09 * 2 * r, 0, m, m, r)
            : c.createRadialGradient(m, m, 0, m, m, r);
      if (typeof fill !== 'string') for (const [at, col] of coreStops(color, blur)) fill.addColorStop(at, col);
      c.fillStyle = fill;
      c.beginPath();
      c.arc(m, m, r, 0, Math.PI * 2);
      c.fill();
    }
    return sprite;
  });
}

/**
 * The depth of field's strength in 3D: blend b, zoom ratio (k over the fit
 * zoom) and whether a selected page holds the focus.
 */
export function focusDepth(b, ratio, selectedFocus) {
  if (b <= 0) return 0;
  return b * (0.4 + 0.5 * Math.min(1, Math.max(0, (ratio - 1.15) / 1.6)) + 0.8 * Number(selectedFocus));
}

/** How far out of focus a node is: its depth from the focus's, at most 6. */
export function blurOf(pers, focusPers, depth) {
  return Math.min(6, (Math.abs(pers - focusPers) / 0.16) * depth);
}

// How much brighter the focus's glow is at full strength.
export const FOCUS_GLOW = 0.25;
const LABEL_FONT = '10.5px system-ui, sans-serif';

// A label with its soft dark shadow, which keeps it legible over the glows,
// drawn once per text and pixel ratio: a shadow's blur costs far more on
// the CPU than copying the finished label, and labels are drawn every frame.
// A map of a thousand pages fades most of its labels in and out while it
// unfolds, so the cache holds a label for each of them.
// Copying costs by the pixel (hundreds of labels a frame while a large map
// unfolds), so the image holds the text's ink and the reach of its shadow
// and no more: a blur of 4 is a spread of 2 px, and past 2.5 spreads, 5 px,
// what is left of the shadow is under a hundredth of it.
const LABEL_IMAGES = 1200;
const labels = imageCache(LABEL_IMAGES);
const LABEL_BLUR = 4;
const LABEL_REACH = 5;
let measure = null;
function labelSprite(text, dpr) {
  return labels(`${dpr}|${text}`, () => {
    if (!measure) {
      measure = canvasOf(1, 1).getContext('2d');
      if (measure) {
        measure.font = LABEL_FONT;
        measure.textAlign = 'center';
        measure.textBaseline = 'top';
      }
    }
    const m = measure?.measureText(text);
    // The ink about the text's anchor (centre of its top line), in CSS
    // pixels; where the measure does not tell, the whole line.
    const half = m && Number.isFinite(m.actualBoundingBoxLeft) ? Math.max(m.actualBoundingBoxLeft, m.actualBoundingBoxRight) : (m ? m.width : text.length * 6) / 2;
    const top = m && Number.isFinite(m.actualBoundingBoxAscent) ? -m.actualBoundingBoxAscent : 0;
    const bottom = m && Number.isFinite(m.actualBoundingBoxDescent) ? m.actualBoundingBoxDescent : 14;
    const pad = Math.ceil(LABEL_REACH * dpr);
    const halfPx = Math.ceil(half * dpr) + pad;
    // `oy`: the text's top line, in the image's pixels from its top.
    const oy = pad - Math.floor(top * dpr);
    const w = 2 * halfPx;
    const h = oy + Math.ceil(bottom * dpr) + pad;
    const sprite = canvasOf(w, h);
    const c = sprite.getContext('2d');
    if (c) {
      c.setTransform(dpr, 0, 0, dpr, 0, 0);
      c.font = LABEL_FONT;
      c.textAlign = 'center';
      c.textBaseline = 'top';
      c.fillStyle = 'rgb(244,237,228)';
      c.shadowColor = 'rgba(0,0,0,0.85)';
      c.shadowBlur = LABEL_BLUR * dpr;
      c.fillText(text, halfPx / dpr, oy / dpr);
    }
    return { sprite, oy };
  });
}

// The warm tint of a core's ember.
const EMBER_TINT = '#ffe2c4';
function coreDisc(ctx, color, alpha, x, y, r) {
  ctx.globalAlpha = alpha;
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
}

/**
 * Makes the label images of `nodes` at pixel ratio `dpr` before the frames
 * that show them, the biggest pages' first, up to a thousand: as a large
 * map unfolds its labels fade in by the hundred, and making them within
 * its first frames made those frames the slowest. The cache keeps room for
 * the rest.
 */
export function makeLabels(nodes, dpr) {
  const order = [...nodes].sort((a, b) => b.r - a.r).slice(0, Math.min(1000, LABEL_IMAGES - 200));
  for (const n of order) labelSprite(labelOf(n), dpr);
}

/** A title as a label: at most 26 characters, longer ones cut to 25 and "…". */
export function labelText(title) {
  return title.length > 26 ? title.slice(0, 25) + '…' : title;
}
// A node's label, made once for its title (every frame asks for it).
function labelOf(n) {
  if (n.labelFor !== n.title) {
    n.labelFor = n.title;
    n.label = labelText(n.title);
  }
  return n.label;
}

/**
 * The stars behind the map: 220 faint points at places in 0..1 of the
 * canvas, each with its size (CSS pixels), alpha and twinkle phase.
 */
export function makeStars(random = Math.random, count = 220) {
  return Array.from({ length: count }, () => ({
    x: random(),
    y: random(),
    size: 0.4 + 1.1 * random(),
    alpha: 0.04 + 0.1 * random(),
    phase: random() * Math.PI * 2
  }));
}

/**
 * Where a star shows on a canvas of width x height panned by (tx, ty): it
 * moves with 0.13 of the pan, so the sky lies far behind the pages, and
 * wraps around the edges.
 */
export function starAt(star, width, height, tx, ty) {
  const wrap = (v, m) => ((v % m) + m) % m;
  return { x: wrap(star.x * width + 0.13 * tx, width), y: wrap(star.y * height + 0.13 * ty, height) };
}

/** A star's twinkle at `ms`: steady at 0.8 when motion is reduced. */
export function twinkle(star, ms, reduced = false) {
  return reduced ? 0.8 : 0.65 + 0.35 * Math.sin(0.0007 * ms + star.phase);
}

const STAR_COLOR = '#e8dcc8';
const LIGHT_COLOR = '#fff8ee';
const METEOR_COLOR = '#fff4e2';

/**
 * How much of node i of `count` shows at intro progress m (0..1): the
 * nodes come in one after another, the first ones first.
 */
export function introShare(m, i, count) {
  return Math.min(1, Math.max(0, 1.4 * m - (0.4 * i) / Math.max(1, count)));
}

/**
 * How much of an unlinked page's light shows at `ms` while the map breathes
 * by `amount` (0 still, 1 fully): 0.72 + 0.28 sin(0.0011 ms + 2.4 i) when
 * fully, 1 when still.
 */
export function dustBreath(i, ms, amount) {
  return 1 - amount * (1 - (0.72 + 0.28 * Math.sin(0.0011 * ms + 2.4 * i)));
}

/** How far a fresh page's glow swells at `ms` (0..1) while the map breathes by `amount`. */
export function freshSwell(ms, amount) {
  return amount * (0.5 + 0.5 * Math.sin(ms / 700));
}

/** The node's radius on screen (CSS pixels) at zoom k and perspective scale `pers`. */
export function screenRadius(n, k, pers = 1) {
  return Math.min(80, Math.max(1.35, n.r * k * pers));
}

/**
 * Draws one frame. `scene`: {g, cam: {k, tx, ty}, width, height (CSS
 * pixels), dpr, focus (node or null), selected (slug or null), labels
 * (boolean), hits (Set of slugs or null), lens (Map or null), passes(n),
 * view ({yaw, pitch, b}, flat when absent), fitZoom, lowPower (boolean),
 * ripples ([{x, y, age}]: screen point and age in ms), stars (from
 * makeStars), t (ms, for their twinkle), reduced (motion), sparks (from
 * pulse and stepSparks), strength (of the focus, 0..1), hovered (node or
 * null), dt (seconds since the last frame, for the labels' fading),
 * breath (0..1: how far the dust and the fresh pages breathe now), grain
 * (the film grain's offset {x, y} in device pixels, or none), under (an
 * image of the canvas's size that the frame is drawn on instead of a
 * cleared canvas, or none: the sky's background), nebulae ({places (from
 * nebulaPlaces), alpha}: the sky's nebulae added over that background, or
 * none)}.
 * Returns whether a label is still fading.
 */
export function drawMap(ctx, scene) {
  return mapFrame(ctx, scene)();
}

/** Every node's place on screen at this frame's camera: projected (P), and x, y and radius in CSS pixels. */
function screenPlaces(scene) {
  const { g, cam } = scene;
  const view = scene.view ?? FLAT_VIEW;
  const nodes = g.nodes;
  const count = nodes.length;
  const P = project(g, view, cam.k, scene.fitZoom ?? cam.k);
  const sx = new Float64Array(count);
  const sy = new Float64Array(count);
  const sr = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    sx[i] = P.x[i] * cam.k + cam.tx;
    sy[i] = P.y[i] * cam.k + cam.ty;
    sr[i] = screenRadius(nodes[i], cam.k, P.pers[i]);
  }
  return { P, sx, sy, sr };
}

/**
 * The threads of meaning, then the links, of scene (see drawMap) in device
 * pixels, with nodes at sx, sy (CSS pixels) on screen.
 */
function strokeLines(ctx, scene, sx, sy) {
  const { g, cam, width, height, focus, passes } = scene;
  const lowPower = scene.lowPower === true;
  const dpr = scene.dpr;
  const nodes = g.nodes;
  const intro = scene.intro ?? 1;
  const fs = focus ? (scene.strength ?? 1) : 0;
  // Threads of meaning, then links, in device pixels.
  const A = Math.min(1.8, Math.max(0.5, Math.sqrt(cam.k))) * dpr;
  // Plain ends: a line ends at a page's centre, under its disc, and round
  // ends made each of the thousands of lines a frame strokes twice as dear.
  ctx.lineCap = 'butt';
  const strokes = new Map();
  // `key` names the look: lines of one key go out as one path, in the
  // order their keys first came.
  const line = (style, alpha, w, s, t, key = `${style}|${alpha}|${w}`) => {
    let batch = strokes.get(key);
    if (!batch) strokes.set(key, (batch = { style, alpha, w, ends: [] }));
    batch.ends.push(s, t);
  };
  const strokeAll = () => {
    for (const b of strokes.values()) {
      ctx.globalAlpha = b.alpha;
      ctx.strokeStyle = b.style;
      ctx.lineWidth = b.w;
      ctx.beginPath();
      const e = b.ends;
      for (let i = 0; i < e.length; i += 2) {
        ctx.moveTo(sx[e[i]] * dpr, sy[e[i]] * dpr);
        ctx.lineTo(sx[e[i + 1]] * dpr, sy[e[i + 1]] * dpr);
      }
      ctx.stroke();
    }
    strokes.clear();
  };
  // An edge with both ends beyond one side of the canvas is not drawn.
  const outside = (s, t) =>
    (sx[s] < -40 && sx[t] < -40) || (sy[s] < -40 && sy[t] < -40) ||
    (sx[s] > width + 40 && sx[t] > width + 40) || (sy[s] > height + 40 && sy[t] > height + 40);
  // During the intro the lines come in with the square of its progress.
  const dim = (1 - 0.88 * fs) * intro * intro;
  // In low-power mode the faint threads of meaning are left out.
  const simStyle = `rgba(157,184,255,${0.075 * dim})`;
  const simKey = `${simStyle}|1|${0.55 * A}`;
  for (const e of lowPower ? [] : g.sims) {
    if (!e.mutual || outside(e.s, e.t)) continue;
    line(simStyle, 1, 0.55 * A, e.s, e.t, simKey);
  }
  strokeAll();
  // The focus's threads of meaning, over the links.
  if (focus && fs > 0) {
    for (const e of g.sims) {
      if ((e.s === focus.i || e.t === focus.i) && !outside(e.s, e.t)) line('#b4c9ff', 0.42 * fs, 1.1 * A, e.s, e.t);
    }
    strokeAll();
  }
  // A link's look is one of eight: hidden or not, touching the focus or
  // not, mutual or not; each one's alpha, width and key are made once.
  const looks = [];
  for (let v = 0; v < 8; v++) {
    const [hidden, touchesFocus, mutual] = [v & 4, v & 2, v & 1];
    const alpha = hidden ? 0.035 * intro * intro : touchesFocus ? Math.max(0.6 * fs, (mutual ? 0.38 : 0.19) * (1 - 0.88 * fs)) * intro * intro : Math.min(1, (mutual ? 0.38 : 0.19) * dim);
    const w = (hidden ? 0.6 : touchesFocus ? 1.6 : mutual ? 1.5 : 0.8) * A;
    looks.push({ alpha, w });
  }
  // A batch's key: its look and its colour's number (no text made per line).
  const colours = new Map();
  const colourOf = (style) => {
    let id = colours.get(style);
    if (id === undefined) colours.set(style, (id = colours.size));
    return id;
  };
  for (const l of g.links) {
    if (outside(l.s, l.t)) continue;
    const touchesFocus = !!focus && (l.s === focus.i || l.t === focus.i);
    const hidden = !passes(nodes[l.s]) || !passes(nodes[l.t]);
    const v = (hidden ? 4 : 0) + (touchesFocus ? 2 : 0) + (l.mutual ? 1 : 0);
    const look = looks[v];
    const style = hidden ? '#cbbfae' : l.color;
    line(style, look.alpha, look.w, l.s, l.t, 8 * colourOf(style) + v);
  }
  strokeAll();
}

/**
 * The lines of a frame of scene (see drawMap) alone, on ctx cleared: what the
 * frame strokes before its glows, drawn where another thread draws the rest
 * (see mapFrame); laid over the frame's background, they are the lines it
 * would have stroked there.
 */
export function mapLines(ctx, scene) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  const { sx, sy } = screenPlaces(scene);
  strokeLines(ctx, scene, sx, sy);
  ctx.globalAlpha = 1;
}

/**
 * One frame of scene (see drawMap) in two steps: the work done off ctx
 * (every node's place on screen, the glows on their layers) at once, and
 * what is painted on ctx by the function returned, `paint(lines)`, which
 * returns whether a label is still fading. With `lines` (an image of the
 * canvas's size from mapLines for the same scene) the frame lays that over
 * its background instead of stroking its lines: another thread may draw
 * them meanwhile.
 */
export function mapFrame(ctx, scene) {
  const { g, cam, width, height, focus, selected, labels, hits, lens, passes } = scene;
  const view = scene.view ?? FLAT_VIEW;
  const lowPower = scene.lowPower === true;
  const dpr = scene.dpr;
  const nodes = g.nodes;
  const count = nodes.length;
  const intro = scene.intro ?? 1;
  const fs = focus ? (scene.strength ?? 1) : 0;
  const breath = lowPower ? 0 : Math.min(1, Math.max(0, scene.breath ?? 0));
  const freshBreath = freshSwell(scene.t ?? 0, breath);

  // Every node's place on screen, once per frame.
  const { P, sx, sy, sr } = screenPlaces(scene);
  const focusSet = new Set();
  if (focus) {
    focusSet.add(focus.i);
    for (const l of g.links) {
      if (l.s === focus.i) focusSet.add(l.t);
      if (l.t === focus.i) focusSet.add(l.s);
    }
  }
  const alphaOf = (n) => {
    let a = 0.45 + 0.55 * n.recency;
    if (!passes(n)) return 0.06;
    if (lens && !hits?.has(n.slug)) a = 0.05 + (Math.min(1, a + 0.3) - 0.05) * Math.pow(n.rel, 1.2);
    if (focus) a += ((focusSet.has(n.i) ? Math.min(1, a + 0.2) : 0.08) - a) * fs;
    // Far nodes fade, near ones brighten, as the view turns into 3D.
    if (view.b > 0) a *= 1 + (Math.min(1.1, Math.max(0.3, Math.pow(P.pers[n.i], 1.6))) - 1) * view.b;
    if (intro < 1) a *= introShare(intro, n.i, count);
    // The dust breathes, less so while a page holds the focus.
    if (!n.core) a *= 1 - (1 - dustBreath(n.i, scene.t ?? 0, breath)) * (1 - fs);
    return Math.min(1, a + glowAlpha(n));
  };

  // Nodes on screen, smallest first so that the big ones lie on top; in 3D
  // farthest first, so that the near ones do.
  const shown = [];
  for (let i = 0; i < count; i++) {
    if (sx[i] < -60 || sy[i] < -60 || sx[i] > width + 60 || sy[i] > height + 60) continue;
    shown.push(i);
  }
  if (view.b > 0) shown.sort((a, b) => P.u[b] - P.u[a]);
  else shown.sort((a, b) => nodes[a].r - nodes[b].r);
  // Depth of field in 3D (none in low-power mode): every node but the focus
  // is drawn out of focus by its distance in depth from it.
  const depth = lowPower ? 0 : focusDepth(view.b, Math.max(0.35, cam.k / (scene.fitZoom ?? cam.k)), focus && focus.slug === selected ? fs : 0);
  const blur = new Float64Array(count);
  if (depth > 0) {
    const fp = focus ? P.pers[focus.i] : 1;
    for (const i of shown) blur[i] = focus && i === focus.i ? 0 : blurOf(P.pers[i], fp, depth);
  }
  // Small glows are left out, more of them in low-power mode.
  const glowFrom = lowPower ? 7 : 3.5;
  const alpha = new Float64Array(count);
  for (const i of shown) alpha[i] = alphaOf(nodes[i]);
  // Halos and glows go to their layers (on the map itself where a layer
  // has no context), each in its layer's pixels.
  const wideLayer = glowLayerOf(ctx.canvas.width, ctx.canvas.height, WIDE_GLOW_SCALE);
  const fineLayer = lowPower ? null : glowLayerOf(ctx.canvas.width, ctx.canvas.height, GLOW_SCALE);
  const wideCtx = wideLayer.getContext('2d');
  const fineCtx = fineLayer ? fineLayer.getContext('2d') : null;
  const layered = !!wideCtx && (lowPower || !!fineCtx);
  // Per layer: its context, its scale in device pixels, and the box of its
  // pixels the glows cover (only that much of it is copied on: the copy
  // costs by the pixel it writes).
  const target = (c, s, canvas) => ({ c, s, canvas, x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity });
  const onMap = target(ctx, dpr, null);
  const wide = layered ? target(wideCtx, WIDE_GLOW_SCALE * dpr, wideLayer) : onMap;
  const fine = layered && !lowPower ? target(fineCtx, GLOW_SCALE * dpr, fineLayer) : lowPower ? wide : onMap;
  for (const l of layered ? [wide, fine] : []) {
    l.c.setTransform(1, 0, 0, 1, 0, 0);
    l.c.globalAlpha = 1;
    l.c.globalCompositeOperation = 'source-over';
    l.c.clearRect(0, 0, l.canvas.width, l.canvas.height);
  }
  // The sky's nebulae, where the frame is drawn on the sky's background
  // (see `under`): light added to the map like the wide glows, on their
  // layer, instead of a sky layer of their own stretched over the whole
  // picture once more.
  if (scene.nebulae?.places.length && !lowPower) {
    const box = addNebulae(wide.c, scene.nebulae.places, wide.s, scene.nebulae.alpha, width, height);
    wide.x0 = Math.min(wide.x0, box.x0);
    wide.y0 = Math.min(wide.y0, box.y0);
    wide.x1 = Math.max(wide.x1, box.x1);
    wide.y1 = Math.max(wide.y1, box.y1);
  }
  // Light adds up: where glows overlap they are the brighter for it, and
  // the layers of them add to the map under them.
  for (const l of [wide, fine]) l.c.globalCompositeOperation = 'lighter';
  // A glow `px` CSS pixels across (at most `largest`) of node i at alpha a,
  // on the layer for its width.
  const glowAtNode = (color, px, largest, a, i) => {
    const l = px >= WIDE_GLOW_PX ? wide : fine;
    const sprite = glowAt(color, px * l.s, largest * l.s);
    const x = Math.round(sx[i] * l.s - sprite.width / 2);
    const y = Math.round(sy[i] * l.s - sprite.height / 2);
    l.c.globalAlpha = a;
    l.c.drawImage(sprite, x, y);
    l.x0 = Math.min(l.x0, x);
    l.y0 = Math.min(l.y0, y);
    l.x1 = Math.max(l.x1, x + sprite.width);
    l.y1 = Math.max(l.y1, y + sprite.height);
  };
  // A wide faint halo around each big page (not in low-power mode), under
  // the glows.
  for (const i of lowPower ? [] : shown) {
    const n = nodes[i];
    if (sr[i] < 8 || alpha[i] < 0.05) continue;
    glowAtNode(colorOf(n.type), Math.min(620, 9 * sr[i]), 620, Math.min(0.5, 0.12 * alpha[i] + 0.1 * (n.flash ?? 0)), i);
  }
  // Glows under every disc, then the discs, copied at whole device pixels.
  for (const i of shown) {
    const n = nodes[i];
    const lit = (n.flash ?? 0) + 0.5 * (n.ember ?? 0);
    if ((sr[i] < glowFrom && !(n.rel > 0.5) && n !== focus && !n.fresh && lit <= 0.05) || alpha[i] < 0.05) continue;
    const spread = n === focus ? 5.2 + 1.2 * fs : 5.2;
    const swell = n.fresh ? 1 + 0.45 * freshBreath : 1;
    // A page that matches the search glows wider, by how well it matches.
    const reach = n.rel > 0.5 ? 1 + 0.6 * n.rel : 1;
    // The focus's glow brightens with its strength, as it swells.
    const focusLift = n === focus ? FOCUS_GLOW * fs : 0;
    const a = Math.min(1, 0.72 * alpha[i] + focusLift + (n.rel > 0.5 ? 0.2 : 0) + 0.2 * (n.flash ?? 0)) / (1 + 0.12 * blur[i]);
    glowAtNode(colorOf(n.type), Math.min(360, sr[i] * spread * swell * reach * (1 + lit) * (1 + 0.1 * blur[i])), 360, a, i);
  }
  // Copies the covered box of layer `from` onto `to` (another layer or the
  // map), stretched by the ratio of their scales, adding its light.
  const layOver = (from, to) => {
    from.c.globalCompositeOperation = 'source-over';
    const x0 = Math.max(0, from.x0);
    const y0 = Math.max(0, from.y0);
    const x1 = Math.min(from.canvas.width, from.x1);
    const y1 = Math.min(from.canvas.height, from.y1);
    if (!(x1 > x0 && y1 > y0)) return;
    const k = to.s / from.s;
    to.c.globalAlpha = 1;
    to.c.globalCompositeOperation = 'lighter';
    to.c.drawImage(from.canvas, x0, y0, x1 - x0, y1 - y0, x0 * k, y0 * k, (x1 - x0) * k, (y1 - y0) * k);
    to.x0 = Math.min(to.x0, Math.floor(x0 * k));
    to.y0 = Math.min(to.y0, Math.floor(y0 * k));
    to.x1 = Math.max(to.x1, Math.ceil(x1 * k));
    to.y1 = Math.max(to.y1, Math.ceil(y1 * k));
  };
  // The quarter-size layer goes over the half-size one, or straight onto
  // the map when no small glow is there to add to.
  const wideOnFine = layered && !lowPower && fine.x1 > fine.x0;
  if (wideOnFine) layOver(wide, fine);

  // Labels: each node asks for its label as strongly as it matters now;
  // the strongest are placed first, never over another, and every label
  // fades in and out on its own. Chosen and faded here, before the picture
  // is painted: where a frame's lines are drawn by another thread, this
  // runs while they are.
  const lensCount = lens ? nodes.reduce((m, n) => m + (n.rel > 0.6 ? 1 : 0), 0) : 0;
  // Per node, by index: on screen, the strength its label is asked for (0:
  // not), placed this frame. Typed arrays and one question object reused:
  // this runs for every page, every frame.
  const onScreen = new Uint8Array(count);
  for (const i of shown) onScreen[i] = 1;
  const want = new Float64Array(count);
  const candidates = [];
  const ask = {
    n: null, screenR: 0, focus: false, strength: fs, neighbour: false, selected: false, hovered: false, labels, hits,
    hitCount: hits?.size ?? 0, lens: !!lens, lensCount, pers: 1, b: view.b, blur: 0
  };
  // Nearest or biggest first: among equals, they keep their label.
  for (let k = shown.length - 1; k >= 0; k--) {
    const i = shown[k];
    const n = nodes[i];
    if (alpha[i] <= 0.05) continue;
    ask.n = n;
    ask.screenR = sr[i];
    ask.focus = n === focus;
    ask.neighbour = n !== focus && focus !== null && focusSet.has(i);
    ask.selected = n.slug === selected;
    ask.hovered = n === scene.hovered;
    ask.pers = P.pers[i];
    ask.blur = blur[i];
    const strength = labelStrength(ask);
    if (strength > 0) {
      want[i] = strength;
      candidates.push({ i, x: sx[i], y0: sy[i] + sr[i] + 4, length: labelOf(n).length, strength, shown: n.labelA ?? 0 });
    }
  }
  const fading = [];
  for (const i of shown) {
    if (!want[i] && (nodes[i].labelA ?? 0) > LABEL_SEEN) fading.push(labelBox(sx[i], sy[i] + sr[i] + 4, labelOf(nodes[i]).length));
  }
  const placed = new Uint8Array(count);
  for (const i of chooseLabels(candidates, fading)) placed[i] = 1;
  // Without a frame time (a single picture) the labels show as they are.
  const dt = scene.dt === undefined ? null : Math.min(0.05, Math.max(0, scene.dt));
  // Every label's fade after this frame, and those seen, in order.
  let easing = false;
  const labelled = [];
  for (let i = 0; i < count; i++) {
    const n = nodes[i];
    const target = placed[i] ? want[i] : 0;
    // Off screen a label has nothing to fade: it is gone.
    const a = !onScreen[i] ? 0 : dt === null ? target : easeLabel(n.labelA ?? 0, target, dt);
    n.labelA = a;
    if (a !== target) easing = true;
    if (a >= LABEL_SEEN && onScreen[i]) labelled.push(i);
  }

  return (lines = null) => {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    if (scene.under) {
      // The sky's background replaces the last frame whole.
      ctx.globalCompositeOperation = 'copy';
      ctx.drawImage(scene.under, 0, 0);
      ctx.globalCompositeOperation = 'source-over';
    } else ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);

    // The sky first, behind everything.
    if (scene.stars?.length) {
      ctx.fillStyle = STAR_COLOR;
      for (const star of scene.stars) {
        const p = starAt(star, width, height, cam.tx, cam.ty);
        const size = star.size * dpr;
        ctx.globalAlpha = star.alpha * twinkle(star, scene.t ?? 0, scene.reduced === true);
        ctx.fillRect(p.x * dpr - size / 2, p.y * dpr - size / 2, size, size);
      }
    }

    // A shooting star: a short bright trail along its way.
    const meteor = scene.meteor;
    if (meteor) {
      const speed = Math.hypot(meteor.vx, meteor.vy) || 1;
      const tail = 70;
      ctx.globalAlpha = meteor.alpha;
      ctx.strokeStyle = METEOR_COLOR;
      ctx.lineWidth = 1.1 * dpr;
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(meteor.x * dpr, meteor.y * dpr);
      ctx.lineTo((meteor.x - (meteor.vx / speed) * tail) * dpr, (meteor.y - (meteor.vy / speed) * tail) * dpr);
      ctx.stroke();
    }

    if (lines) {
      // Drawn elsewhere for this frame: laid over the background as they
      // would have been stroked on it.
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.globalCompositeOperation = 'source-over';
      ctx.drawImage(lines, 0, 0);
    } else strokeLines(ctx, scene, sx, sy);

    // Ripples of clicks on empty space: two rings and a warm glow.
    for (const rp of scene.ripples ?? []) {
      const r = rippleRings(rp.age, cam.k);
      if (!r) continue;
      const sprite = glowAt(r.glow.color, 2 * r.glow.r * dpr);
      ctx.globalAlpha = r.glow.alpha;
      ctx.drawImage(sprite, Math.round(rp.x * dpr - sprite.width / 2), Math.round(rp.y * dpr - sprite.height / 2));
      for (const ring of r.rings) {
        ctx.globalAlpha = ring.alpha;
        ctx.strokeStyle = ring.color;
        ctx.lineWidth = ring.width * dpr;
        ctx.beginPath();
        ctx.arc(rp.x * dpr, rp.y * dpr, ring.r * dpr, 0, Math.PI * 2);
        ctx.stroke();
      }
    }

    if (!wideOnFine && layered && !lowPower) layOver(wide, onMap);
    if (layered) layOver(fine, onMap);
    ctx.globalCompositeOperation = 'source-over';
    for (const i of shown) {
      const n = nodes[i];
      const steps = Math.round(blur[i]);
      const radius = sr[i] * dpr * (steps > 0 ? 1 + 0.28 * blur[i] : 1);
      const sprite = discAt(colorOf(n.type), radius, steps);
      const x = Math.round(sx[i] * dpr - sprite.width / 2);
      const y = Math.round(sy[i] * dpr - sprite.height / 2);
      ctx.globalAlpha = alpha[i];
      ctx.drawImage(sprite, x, y);
      // A page lit by a pulse: its core warms with the ember and flashes
      // white on top while the flash lasts.
      const ember = n.ember ?? 0;
      const flash = n.flash ?? 0;
      if (ember > 0.02) coreDisc(ctx, EMBER_TINT, alpha[i] * Math.min(0.6, 0.5 * ember), x + sprite.width / 2, y + sprite.height / 2, radius);
      if (flash > 0.02) coreDisc(ctx, '#ffffff', alpha[i] * Math.min(0.8, 0.5 * flash), x + sprite.width / 2, y + sprite.height / 2, 0.7 * radius);
    }
    // Sparks running along the links: a small glow of the link's colour
    // around a bright dot.
    for (const sp of scene.sparks ?? []) {
      const { at, alpha: a } = sparkLook(sp);
      if (a <= 0) continue;
      const x = sx[sp.from] + (sx[sp.to] - sx[sp.from]) * at;
      const y = sy[sp.from] + (sy[sp.to] - sy[sp.from]) * at;
      const sprite = glowAt(sp.color, 20 * dpr);
      ctx.globalAlpha = 0.8 * a;
      ctx.drawImage(sprite, Math.round(x * dpr - sprite.width / 2), Math.round(y * dpr - sprite.height / 2));
      ctx.globalAlpha = a;
      ctx.fillStyle = '#fff8ee';
      ctx.fillRect(x * dpr - 0.8 * dpr, y * dpr - 0.8 * dpr, 1.6 * dpr, 1.6 * dpr);
    }
    // Lights travelling along the links: a 20 px glow around a 1.6 px dot.
    for (const l of scene.lights ?? []) {
      const a = lightAlpha(l);
      if (a <= 0.01) continue;
      const x = sx[l.s] + (sx[l.t] - sx[l.s]) * l.at;
      const y = sy[l.s] + (sy[l.t] - sy[l.s]) * l.at;
      const sprite = glowAt(LIGHT_COLOR, 20 * dpr);
      ctx.globalAlpha = 0.8 * a;
      ctx.drawImage(sprite, Math.round(x * dpr - sprite.width / 2), Math.round(y * dpr - sprite.height / 2));
      ctx.globalAlpha = a;
      ctx.fillStyle = LIGHT_COLOR;
      ctx.fillRect(x * dpr - 0.8 * dpr, y * dpr - 0.8 * dpr, 1.6 * dpr, 1.6 * dpr);
    }
    const chosen = shown.find((i) => nodes[i].slug === selected);
    if (chosen !== undefined) {
      ctx.globalAlpha = 1;
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1.5 * dpr;
      ctx.beginPath();
      ctx.arc(sx[chosen] * dpr, sy[chosen] * dpr, (sr[chosen] + 2.5) * dpr, 0, Math.PI * 2);
      ctx.stroke();
    }

    // Labels are copied 1:1 in device pixels, centred under their node.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (const i of labelled) {
      const n = nodes[i];
      ctx.globalAlpha = n.labelA;
      const { sprite, oy } = labelSprite(labelOf(n), dpr);
      ctx.drawImage(sprite, Math.round(sx[i] * dpr - sprite.width / 2), Math.round((sy[i] + sr[i] + 4) * dpr) - oy);
    }
    // The film grain over the whole picture, at this frame's offset.
    if (scene.grain) drawGrain(ctx, scene.grain);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalAlpha = 1;
    return easing;
  };
}

/** What a frame showed: the camera, the view's turn and every node's place and relevance. */
export function frameMark(g, cam, view = FLAT_VIEW) {
  const count = g.nodes.length;
  const mark = {
    k: cam.k, tx: cam.tx, ty: cam.ty, yaw: view.yaw, pitch: view.pitch, b: view.b,
    x: new Float64Array(count), y: new Float64Array(count), z: new Float64Array(count), rel: new Float64Array(count)
  };
  for (let i = 0; i < count; i++) {
    const n = g.nodes[i];
    mark.x[i] = n.x;
    mark.y[i] = n.y;
    mark.z[i] = n.z;
    mark.rel[i] = n.rel;
  }
  return mark;
}

/**
 * Whether a frame drawn now would differ from the one `mark` was taken of:
 * the camera moved, a node moved `px` or more on screen, or a relevance
 * changed by 0.005 or more. A layout that creeps by fractions of a pixel is
 * then drawn only every few of its steps.
 */
export function changedSince(mark, g, cam, px = 0.5, view = FLAT_VIEW) {
  if (!mark || mark.x.length !== g.nodes.length) return true;
  if (mark.k !== cam.k || mark.tx !== cam.tx || mark.ty !== cam.ty) return true;
  if (mark.yaw !== view.yaw || mark.pitch !== view.pitch || mark.b !== view.b) return true;
  const d = px / cam.k;
  const d2 = d * d;
  // In 3D a node's depth moves it on screen too.
  const turned = view.b > 0;
  for (let i = 0; i < g.nodes.length; i++) {
    const n = g.nodes[i];
    const dx = n.x - mark.x[i];
    const dy = n.y - mark.y[i];
    const dz = turned ? n.z - mark.z[i] : 0;
    if (dx * dx + dy * dy + dz * dz >= d2 || Math.abs(n.rel - mark.rel[i]) >= 0.005) return true;
  }
  return false;
}
