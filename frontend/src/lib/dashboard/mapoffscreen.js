// The memory map's frames drawn off the page's thread while its layout
// unfolds and nobody is at it.
//
// Drawing a thousand pages on the CPU takes the page's thread most of a
// display frame: the drawing calls and the canvas's software raster both
// run there, so nothing else on the page answers promptly while the map
// unfolds. A worker holding an OffscreenCanvas draws the same frame with
// the same drawMap from a copy of the graph, and the page's thread only
// works out the camera and composites the finished picture. The page sends
// the graph once (what does not change while it unfolds) and then each
// frame's places and scene; the worker answers each frame drawn, with the
// labels' fade, so the page asks for a frame only once the one before it
// is drawn and the page's own drawing goes on from the same labels.
import { drawMap, makeLabels } from './mapdraw.js';
import { passesFilter } from './mapgraph.js';
import { windowGrain, backgroundOf, nebulaAlpha } from './mapsky.js';

/**
 * Whether the worker draws the map's next frame: while the graph's first
 * layout unfolds (`unfolding`: a worker steps it; `settling`: its first
 * steps are shown) and, once the layout has come to rest, while the labels
 * of the worker's picture still fade in and out (`labelsFading`): a second
 * of frames the page's thread would draw whole. Never while someone is at
 * the map (`atMap`: a pointer moving over it, a press, a flight): the
 * page's canvas answers them at once.
 */
export function drawsOffscreen({ unfolding, settling, labelsFading, atMap }) {
  return (unfolding || settling || labelsFading) && !atMap;
}

/** What the drawing needs of graph g that stays the same while it unfolds: plain values only. */
export function graphMessage(g, id, dpr = 1) {
  return {
    graph: id,
    dpr,
    nodes: g.nodes.map((n) => ({
      i: n.i, slug: n.slug, title: n.title, type: n.type, r: n.r, recency: n.recency, core: n.core,
      fresh: n.fresh, anchor: n.anchor
    })),
    links: g.links.map((l) => ({ s: l.s, t: l.t, mutual: l.mutual, color: l.color })),
    sims: g.sims.map((e) => ({ s: e.s, t: e.t, mutual: e.mutual }))
  };
}

/**
 * One frame of graph g (sent before as `id`) for the worker: the nodes'
 * places and what changes on them, and the scene drawMap takes, with the
 * filter as values (`typeFilter`, `hits`, `lens`) instead of a function.
 */
export function frameMessage(g, id, scene) {
  const count = g.nodes.length;
  const places = new Float64Array(3 * count);
  // rel, flash, ember and the label's fade of each node.
  const looks = new Float64Array(4 * count);
  for (let i = 0; i < count; i++) {
    const n = g.nodes[i];
    places[3 * i] = n.x;
    places[3 * i + 1] = n.y;
    places[3 * i + 2] = n.z;
    looks[4 * i] = n.rel ?? 0;
    looks[4 * i + 1] = n.flash ?? 0;
    looks[4 * i + 2] = n.ember ?? 0;
    looks[4 * i + 3] = n.labelA ?? 0;
  }
  const { focus, hovered, hits, lens, passes: _passes, g: _g, ...rest } = scene;
  return {
    frame: id,
    ringL: g.ringL,
    places,
    looks,
    scene: {
      ...rest,
      focus: focus ? focus.i : -1,
      hovered: hovered ? hovered.i : -1,
      hits: hits ? [...hits] : null,
      lens: lens !== null && lens !== undefined
    }
  };
}

/**
 * What the worker needs to draw the sky under a frame (where the GPU does
 * not paint it): the nebulae's places at this frame (from nebulaPlaces;
 * none in low-power mode) and the map's fade-in.
 */
export function skyMessage(places, intro) {
  return { places, intro };
}

/**
 * The worker's side: `take(message)` takes the canvas and the page's grain
 * pixels ({canvas, grain, sky, width, height}: with `sky` its frames will
 * be drawn with the sky, whose background it makes with the graph), a graph (graphMessage: it makes the graph's
 * labels at its pixel ratio and answers {ready: id}), a size ({width, height}), a frame (frameMessage), which it
 * draws and answers by `post({drawn, easing, labels, ms})` (labels: each
 * node's label fade after the frame; ms: the time drawing it took), or
 * {clear}, which clears the canvas. A frame whose scene holds a `sky`
 * (skyMessage) is drawn with the sky in one picture, on the sky's
 * background with its nebulae among the glows: the page then shows one
 * canvas instead of two stacked, each painted whole with every frame.
 */
export function offscreenDrawer(post) {
  let ctx = null;
  // Whether its frames will be drawn with the sky (see skyMessage).
  let sky = false;
  let g = null;
  let graphId = null;
  return (m) => {
    if (m.canvas) {
      ctx = m.canvas.getContext('2d');
      sky = m.sky === true;
    }
    if (m.grain) windowGrain(m.grain);
    if (m.width !== undefined && ctx) {
      ctx.canvas.width = m.width;
      ctx.canvas.height = m.height;
    }
    if (m.graph !== undefined) {
      graphId = m.graph;
      g = { nodes: m.nodes, links: m.links, sims: m.sims, ringL: 0, projected: null };
      makeLabels(g.nodes, m.dpr ?? 1);
      // The sky's background too, before the first frame: making it takes
      // longer than drawing a frame on it.
      if (sky && ctx) backgroundOf(ctx.canvas.width, ctx.canvas.height);
      post({ ready: m.graph });
    }
    if (m.clear && ctx) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    }
    if (m.frame === undefined) return;
    if (!ctx || !g || m.frame !== graphId) {
      post({ drawn: m.frame, easing: false, labels: null, ms: 0 });
      return;
    }
    const start = performance.now();
    const count = g.nodes.length;
    g.ringL = m.ringL;
    for (let i = 0; i < count; i++) {
      const n = g.nodes[i];
      n.x = m.places[3 * i];
      n.y = m.places[3 * i + 1];
      n.z = m.places[3 * i + 2];
      n.rel = m.looks[4 * i];
      n.flash = m.looks[4 * i + 1];
      n.ember = m.looks[4 * i + 2];
      n.labelA = m.looks[4 * i + 3];
    }
    const s = m.scene;
    const hits = s.hits ? new Set(s.hits) : null;
    const lens = s.lens ? true : null;
    const easing = drawMap(ctx, {
      ...s,
      under: s.sky ? backgroundOf(ctx.canvas.width, ctx.canvas.height) : null,
      nebulae: s.sky ? { places: s.sky.places, alpha: nebulaAlpha(s.sky.intro) } : null,
      g,
      focus: s.focus >= 0 ? g.nodes[s.focus] : null,
      hovered: s.hovered >= 0 ? g.nodes[s.hovered] : null,
      hits,
      lens,
      passes: (n) => passesFilter(n, s.typeFilter, hits, lens)
    });
    const labels = new Float64Array(count);
    for (let i = 0; i < count; i++) labels[i] = g.nodes[i].labelA ?? 0;
    post({ drawn: m.frame, easing, labels, ms: performance.now() - start });
  };
}
