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
import { mapFrame, mapLines, makeLabels } from './mapdraw.js';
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
 * filter as values (`typeFilter`, `hits`, `lens`) instead of a function;
 * `seq` numbers the frames asked for, so that the lines drawn for a frame by
 * a second worker (see offscreenDrawer) meet it.
 */
export function frameMessage(g, id, scene, seq = 0) {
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
    seq,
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
 *
 * The lines of a thousand pages take a third of a frame's drawing, and
 * they can be drawn at the same time as the glows: a second worker may
 * stroke them. Given {linesTo: port} with its canvas, a drawer is that
 * worker: it takes the graph, the sizes and the frames as the other does,
 * draws each frame's lines alone (mapLines) and sends them through the port
 * as {seq, image} (image: an ImageBitmap, or null for a frame of a graph it
 * does not hold), and posts nothing to the page. Given {linesFrom: port}, a
 * drawer takes each frame's lines from there: it lays its glows while they
 * are drawn, and paints the frame once they have come (stroking them itself
 * where they came as null).
 */
export function offscreenDrawer(post) {
  let ctx = null;
  // Whether its frames will be drawn with the sky (see skyMessage).
  let sky = false;
  let g = null;
  let graphId = null;
  // The port the lines go out through (the lines' worker), or come in
  // through (the map's).
  let linesTo = null;
  let linesFrom = null;
  // The frame waiting for its lines: {seq, paint, start}; and lines that
  // came before their frame, by seq.
  let pending = null;
  const early = new Map();
  const finish = (paint, lines, start, id) => {
    const easing = paint(lines);
    lines?.close?.();
    const count = g.nodes.length;
    const labels = new Float64Array(count);
    for (let i = 0; i < count; i++) labels[i] = g.nodes[i].labelA ?? 0;
    post({ drawn: id, easing, labels, ms: performance.now() - start });
  };
  const takeLines = ({ seq, image }) => {
    if (pending && pending.seq === seq) {
      const p = pending;
      pending = null;
      finish(p.paint, image ?? null, p.start, p.id);
      return;
    }
    // Lines of a frame asked for before the one waiting are of no use.
    if (pending && seq < pending.seq) image?.close?.();
    else early.set(seq, image ?? null);
  };
  const place = (m) => {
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
    return {
      ...s,
      g,
      focus: s.focus >= 0 ? g.nodes[s.focus] : null,
      hovered: s.hovered >= 0 ? g.nodes[s.hovered] : null,
      hits,
      lens,
      passes: (n) => passesFilter(n, s.typeFilter, hits, lens)
    };
  };
  return (m) => {
    if (m.canvas) {
      ctx = m.canvas.getContext('2d');
      sky = m.sky === true;
    }
    if (m.linesTo) linesTo = m.linesTo;
    if (m.linesFrom) {
      linesFrom = m.linesFrom;
      linesFrom.onmessage = (e) => takeLines(e.data);
    }
    if (m.grain) windowGrain(m.grain);
    if (m.width !== undefined && ctx) {
      ctx.canvas.width = m.width;
      ctx.canvas.height = m.height;
    }
    if (m.graph !== undefined) {
      graphId = m.graph;
      g = { nodes: m.nodes, links: m.links, sims: m.sims, ringL: 0, projected: null };
      if (!linesTo) {
        makeLabels(g.nodes, m.dpr ?? 1);
        // The sky's background too, before the first frame: making it takes
        // longer than drawing a frame on it.
        if (sky && ctx) backgroundOf(ctx.canvas.width, ctx.canvas.height);
        post({ ready: m.graph });
      }
    }
    if (m.clear && ctx) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    }
    if (m.frame === undefined) return;
    const seq = m.seq ?? 0;
    if (linesTo) {
      if (!ctx || !g || m.frame !== graphId || typeof ctx.canvas.transferToImageBitmap !== 'function') {
        linesTo.postMessage({ seq, image: null });
        return;
      }
      let image = null;
      try {
        mapLines(ctx, place(m));
        image = ctx.canvas.transferToImageBitmap();
      } catch {
        // The map's worker strokes them itself.
      }
      linesTo.postMessage({ seq, image }, image ? [image] : []);
      return;
    }
    if (!ctx || !g || m.frame !== graphId) {
      post({ drawn: m.frame, easing: false, labels: null, ms: 0 });
      return;
    }
    const start = performance.now();
    const s = place(m);
    const paint = mapFrame(ctx, {
      ...s,
      under: s.sky ? backgroundOf(ctx.canvas.width, ctx.canvas.height) : null,
      nebulae: s.sky ? { places: s.sky.places, alpha: nebulaAlpha(s.sky.intro) } : null
    });
    if (!linesFrom) {
      finish(paint, null, start, m.frame);
      return;
    }
    for (const [k, image] of early) {
      if (k < seq) {
        image?.close?.();
        early.delete(k);
      }
    }
    if (early.has(seq)) {
      const image = early.get(seq);
      early.delete(seq);
      finish(paint, image, start, m.frame);
    } else pending = { seq, paint, start, id: m.frame };
  };
}
