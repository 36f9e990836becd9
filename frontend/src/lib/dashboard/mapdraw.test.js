import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { drawMap, screenRadius, FOCUS_GLOW, dustBreath, freshSwell, labelText, frameMark, changedSince, makeStars, starAt, twinkle } from './mapdraw.js';
import { rippleRings } from './maplight.js';
import { chooseLabels, labelBox } from './mapfocus.js';
import { buildGraph, colorOf } from './mapgraph.js';
import { grainOffset } from './mapsky.js';

// A 2D context that records what is drawn: strokes with their segments,
// images with their place and alpha, texts.
function recorder(width, height) {
  const log = { strokes: [], images: [], texts: [], arcs: [], rects: [], fills: [] };
  let path = [];
  const ctx = {
    canvas: { width, height },
    globalAlpha: 1,
    globalCompositeOperation: 'source-over',
    // The translation of the transform set last.
    t: [0, 0],
    setTransform(a, b, c, d, e, f) {
      ctx.t = [e, f];
    },
    // A canvas cleared holds no image any more (the glow layer is drawn anew each frame).
    clearRect: () => (log.images.length = 0),
    beginPath: () => (path = []),
    moveTo: (x, y) => path.push([x, y]),
    lineTo: (x, y) => path[path.length - 1].push(x, y),
    arc: (x, y, r) => log.arcs.push({ x, y, r }),
    stroke() {
      if (path.length) log.strokes.push({ style: ctx.strokeStyle, alpha: ctx.globalAlpha, width: ctx.lineWidth, segments: path });
    },
    // A fill of a shape: its colour, alpha and the arc drawn last.
    fill: () => log.fills.push({ style: ctx.fillStyle, alpha: ctx.globalAlpha, at: log.arcs[log.arcs.length - 1] }),
    // `after`: how many images were drawn before the rectangle.
    fillRect: (x, y, w, h) => log.rects.push({ x, y, w, h, alpha: ctx.globalAlpha, style: ctx.fillStyle, t: ctx.t, after: log.images.length }),
    createPattern: (image, repeat) => ({ pattern: image, repeat }),
    putImageData() {},
    createRadialGradient: () => ({ addColorStop() {} }),
    // The nine-argument form records its source box and where it went.
    drawImage: (image, x, y, ...box) =>
      log.images.push({ image, x, y, alpha: ctx.globalAlpha, op: ctx.globalCompositeOperation, ...(box.length === 6 ? { copy: [x, y, ...box] } : {}) }),
    fillText: (text, x, y) => log.texts.push({ text, x, y, alpha: ctx.globalAlpha, shadow: ctx.shadowBlur }),
    measureText: (text) => ({ width: text.length * 5 })
  };
  return { ctx, log };
}

describe('memory map drawing', () => {
  let saved;
  beforeAll(() => {
    saved = globalThis.document;
    // Sprites are canvases made once; these record who asked for them.
    globalThis.document = {
      createElement: () => {
        const c = { width: 0, height: 0 };
        const made = recorder(0, 0);
        c.log = made.log;
        c.getContext = () => made.ctx;
        return c;
      }
    };
  });
  afterAll(() => {
    globalThis.document = saved;
  });

  // Labels are drawn as images made once per text: the texts of those images, in drawing order.
  const isLabel = (im) => (im.image.log?.texts.length ?? 0) > 0;
  // Halos and glows are drawn on layers of a half and a quarter of the
  // map's size, laid over it in copies: the map's images with the layers'
  // in the copies' place, each placed by its centre in the map's pixels
  // (sizes stay the layer's; `scale`: a layer pixel in map pixels).
  const isLayer = (im) => (im.image.log?.images.length ?? 0) > 0;
  const imagesOf = (log, scale = 1) =>
    log.images.flatMap((im) => {
      if (isLayer(im)) return imagesOf(im.image.log, scale * (im.copy ? im.copy[6] / im.copy[2] : 1));
      const cx = (im.x + im.image.width / 2) * scale;
      const cy = (im.y + im.image.height / 2) * scale;
      return [{ ...im, x: cx - im.image.width / 2, y: cy - im.image.height / 2, scale }];
    });
  const labelsOf = (log) => log.images.filter(isLabel).map((im) => ({ ...im.image.log.texts[0], alpha: im.alpha }));
  const node = (slug, type, mentions) => ({ slug, title: `Title of ${slug}`, type, summary: '', mention_count: mentions, first_seen: 0, last_seen: 1000 });
  const scene = (g, extra = {}) => ({
    g, cam: { k: 1, tx: 0, ty: 0 }, width: 400, height: 300, dpr: 1, focus: null, selected: null, labels: true,
    hits: null, lens: null, passes: () => true, ...extra
  });
  const graph = () => {
    const g = buildGraph(
      {
        nodes: [node('a', 'person', 100), node('b', 'project', 90), node('c', 'topic', 1), node('d', 'tool', 1), node('e', 'person', 1)],
        edges: [
          { source: 'a', target: 'b', mutual: true },
          { source: 'a', target: 'c' },
          { source: 'd', target: 'e' },
          { source: 'c', target: 'd' }
        ]
      },
      1000
    );
    const at = [[100, 100], [140, 100], [200, 200], [-100, 50], [-200, 250]];
    g.nodes.forEach((n, i) => ([n.x, n.y] = at[i]));
    return g;
  };

  it('strokes the links of one look together and leaves out those beyond one side', () => {
    const g = graph();
    const { ctx, log } = recorder(400, 300);
    drawMap(ctx, scene(g));
    // d and e are both left of the canvas: their link is not drawn; c–d is.
    const segments = log.strokes.flatMap((s) => s.segments);
    expect(segments).toHaveLength(3);
    expect(segments).not.toContainEqual([-100, 50, -200, 250]);
    const mutual = log.strokes.find((s) => s.width === 1.5);
    expect(mutual).toMatchObject({ style: colorOf('person'), alpha: 0.38, segments: [[100, 100, 140, 100]] });
    expect(log.strokes.filter((s) => s.width === 0.8)).toHaveLength(2);
    // With c filtered out, its two links go faint and thin, in one colour.
    const hidden = recorder(400, 300);
    drawMap(hidden.ctx, scene(graph(), { passes: (n) => n.slug !== 'c' }));
    expect(hidden.log.strokes.filter((s) => s.style === '#cbbfae')).toEqual([
      { style: '#cbbfae', alpha: 0.035, width: 0.6, segments: [[100, 100, 200, 200], [200, 200, -100, 50]] }
    ]);
  });

  it('draws glows only for nodes big enough on screen, then every disc on screen at whole pixels', () => {
    const g = graph();
    // Fresh pages glow whatever their size: none is here.
    for (const n of g.nodes) n.fresh = false;
    const { ctx, log } = recorder(400, 300);
    drawMap(ctx, scene(g, { cam: { k: 0.5, tx: 0, ty: 0 } }));
    // At half zoom only a and b are over 3.5 px; d (at -50) is within the
    // 60 px margin around the canvas, e (at -100) is not.
    const onScreen = g.nodes.filter((n) => n.x * 0.5 >= -60).length;
    const big = g.nodes.filter((n) => n.r * 0.5 >= 3.5).length;
    expect([big, onScreen]).toEqual([2, 4]);
    // a and b, over 8 px, also have a halo of 9 times their radius, first.
    const halos = g.nodes.filter((n) => n.r * 0.5 >= 8).length;
    expect(halos).toBe(2);
    const drawn = imagesOf(log).filter((im) => !isLabel(im));
    expect(drawn).toHaveLength(halos + big + onScreen);
    // The halos' sprites, first, are of the quarter layer's size.
    const step = (px) => Math.round(Math.exp(Math.round(Math.log(px) / Math.log(1.08)) * Math.log(1.08)));
    expect(drawn.slice(0, 2).map((im) => [im.image.width, im.scale]).sort()).toEqual(
      [0, 1].map((i) => [step(9 * g.nodes[i].r * 0.5 * 0.25), 4]).sort()
    );
    // With no small glow, one copy of the quarter layer stretched over the
    // map, of only the box its glows cover (those of a and b, in the upper
    // left); a layer copied onto another covers the box it was copied to.
    const boxOf = (images, w, h) => {
      const at = images.map((im) => (im.copy ? im.copy.slice(4) : [im.x, im.y, im.image.width, im.image.height]));
      return [
        Math.max(0, Math.min(...at.map((b) => b[0]))), Math.max(0, Math.min(...at.map((b) => b[1]))),
        Math.min(w, Math.max(...at.map((b) => b[0] + b[2]))), Math.min(h, Math.max(...at.map((b) => b[1] + b[3])))
      ];
    };
    const layers = log.images.filter(isLayer);
    expect(layers.map((im) => [im.image.width, im.image.height])).toEqual([[100, 75]]);
    const inLayer = layers[0].image.log.images;
    const [x0, y0, x1, y1] = boxOf(inLayer, 100, 75);
    expect(x0 > 0 && x1 < 100 && y1 < 75).toBe(true);
    expect(layers[0].copy).toEqual([x0, y0, x1 - x0, y1 - y0, 4 * x0, 4 * y0, 4 * (x1 - x0), 4 * (y1 - y0)]);
    for (const im of [...log.images, ...inLayer]) expect(Number.isInteger(im.x) && Number.isInteger(im.y)).toBe(true);
    // At zoom 1, c's glow is under 36 px: it goes to the half-size layer,
    // and the quarter one is copied onto that before it goes onto the map.
    const both = recorder(400, 300);
    drawMap(both.ctx, scene(g));
    const [half] = both.log.images.filter(isLayer);
    expect([half.image.width, half.image.height]).toEqual([200, 150]);
    const [quarter] = half.image.log.images.filter(isLayer);
    expect([quarter.image.width, quarter.image.height]).toEqual([100, 75]);
    const q = boxOf(quarter.image.log.images, 100, 75);
    expect(quarter.copy).toEqual([q[0], q[1], q[2] - q[0], q[3] - q[1], 2 * q[0], 2 * q[1], 2 * (q[2] - q[0]), 2 * (q[3] - q[1])]);
    const h = boxOf(half.image.log.images, 200, 150);
    expect(half.copy).toEqual([h[0], h[1], h[2] - h[0], h[3] - h[1], 2 * h[0], 2 * h[1], 2 * (h[2] - h[0]), 2 * (h[3] - h[1])]);
    const c = imagesOf(both.log).filter((im) => im.scale === 2);
    expect(c).toHaveLength(1);
    expect(Math.abs(c[0].x + c[0].image.width / 2 - 200)).toBeLessThanOrEqual(1);
    // In low-power mode every glow left (a's and b's, no halo) is on the
    // quarter layer, copied straight onto the map.
    const low = recorder(400, 300);
    drawMap(low.ctx, scene(g, { lowPower: true }));
    const lowLayers = low.log.images.filter(isLayer);
    expect(lowLayers.map((im) => [im.image.width, im.image.height, im.copy[6] / im.copy[2]])).toEqual([[100, 75, 4]]);
    expect(lowLayers[0].image.log.images.filter((im) => !isLayer(im))).toHaveLength(2);
    // Light adds up: halos and glows add to one another on their layers and
    // the layers to the map; the discs and labels over them do not.
    for (const l of [inLayer, half.image.log.images, quarter.image.log.images]) expect(l.map((im) => im.op)).toEqual(l.map(() => 'lighter'));
    expect([layers[0].op, half.op, quarter.op]).toEqual(['lighter', 'lighter', 'lighter']);
    const after = log.images.slice(log.images.indexOf(layers[0]) + 1);
    expect(after.length).toBeGreaterThan(0);
    expect(after.every((im) => im.op === 'source-over')).toBe(true);
  });

  it('labels the biggest nodes first and never one over another', () => {
    const g = graph();
    // Two big nodes side by side: only the first label fits.
    g.nodes[1].x = 104;
    const { ctx, log } = recorder(400, 300);
    drawMap(ctx, scene(g));
    // c is small but one of the most mentioned linked pages: it keeps its name.
    expect(labelsOf(log).map((t) => t.text)).toEqual(['Title of a', 'Title of c']);
    // Each is copied at whole device pixels, centred under its node.
    const a = log.images.find((im) => isLabel(im) && im.image.log.texts[0].text === 'Title of a');
    expect(Number.isInteger(a.x) && Number.isInteger(a.y)).toBe(true);
    expect(Math.abs(a.x + a.image.width / 2 - g.nodes[0].x)).toBeLessThanOrEqual(0.5);
    // The hovered node's label goes first.
    const hovered = recorder(400, 300);
    drawMap(hovered.ctx, scene(g, { focus: g.nodes[1] }));
    expect(labelsOf(hovered.log)[0].text).toBe('Title of b');
    // Every label has a shadow of blur 4 (device pixels), and the frame's own drawing none.
    expect(labelsOf(hovered.log).every((t) => t.shadow === 4)).toBe(true);
    expect(hovered.log.texts).toEqual([]);
    // With labels off only the focus is labelled.
    const off = recorder(400, 300);
    drawMap(off.ctx, scene(g, { labels: false }));
    expect(labelsOf(off.log)).toEqual([]);
  });

  it('draws the threads of meaning of the focus over the links, as strong as the focus', () => {
    const g = buildGraph({ nodes: [node('a', 'person', 100), node('b', 'project', 90), node('c', 'topic', 10)], edges: [], sim_edges: [[0, 1, 0.9, 0], [1, 2, 0.5, 1]] }, 1000);
    [[100, 100], [200, 100], [150, 200]].forEach(([x, y], i) => Object.assign(g.nodes[i], { x, y }));
    const strokesWith = (extra) => {
      const { ctx, log } = recorder(400, 300);
      drawMap(ctx, scene(g, extra));
      return log.strokes.map((s) => ({ style: s.style, alpha: Math.round(s.alpha * 1000) / 1000, width: s.width, segments: s.segments }));
    };
    const threads = strokesWith({});
    // Without a focus only the mutual thread b–c shows, faintly.
    expect(threads).toEqual([{ style: 'rgba(157,184,255,0.075)', alpha: 1, width: 0.55, segments: [[200, 100, 150, 200]] }]);
    expect(strokesWith({ focus: g.nodes[1], strength: 0.5 })).toEqual([
      { style: `rgba(157,184,255,${0.075 * (1 - 0.88 * 0.5)})`, alpha: 1, width: 0.55, segments: [[200, 100, 150, 200]] },
      { style: '#b4c9ff', alpha: 0.21, width: 1.1, segments: [[100, 100, 200, 100], [200, 100, 150, 200]] }
    ]);
  });

  it('places label boxes strongest first, skipping overlaps, and cuts long titles', () => {
    // Boxes of 8 characters: 21.6 px each side of x, 12 px high.
    const at = (i, x, y0, strength) => ({ i, x, y0, length: 8, strength });
    expect(chooseLabels([at(0, 0, 0, 0.9), at(1, 30, 5, 0.9), at(2, 41, 0, 0.9), at(3, 0, 12, 0.9)])).toEqual([0, 2, 3]);
    // The stronger goes first, whatever the order; a strong box is tested
    // smaller (0.85) and a weak one larger (1.15).
    expect(chooseLabels([at(0, 0, 0, 0.2), at(1, 50, 0, 0.9)])).toEqual([1, 0]);
    expect(chooseLabels([at(0, 0, 0, 0.9), at(1, 39, 0, 0.9)])).toEqual([0, 1]);
    expect(chooseLabels([at(0, 0, 0, 0.9), at(1, 42, 0, 0.2)])).toEqual([0]);
    expect(chooseLabels([at(0, 0, 0, 0.9), at(1, 44, 0, 0.2)])).toEqual([0, 1]);
    // A label still fading out keeps a weak one away, not a strong one.
    const fading = [labelBox(0, 0, 8)];
    expect(chooseLabels([at(0, 20, 0, 0.2)], fading)).toEqual([]);
    expect(chooseLabels([at(1, 20, 0, 0.5)], fading)).toEqual([1]);
    // A label still seen that loses its place is a fading one too: the weak
    // label beside it waits until it is gone, not one it no longer shows.
    const seen = (c, shown) => ({ ...c, shown });
    expect(chooseLabels([at(0, 0, 0, 0.9), seen(at(1, 30, 0, 0.5), 0.6), at(2, 70, 0, 0.2)])).toEqual([0]);
    expect(chooseLabels([at(0, 0, 0, 0.9), seen(at(1, 30, 0, 0.5), 0.04), at(2, 70, 0, 0.2)])).toEqual([0, 2]);
    expect(chooseLabels([at(0, 0, 0, 0.9), seen(at(1, 30, 0, 0.5), 0.6), at(2, 70, 0, 0.5)])).toEqual([0, 2]);
    expect(labelText('x'.repeat(26))).toBe('x'.repeat(26));
    expect(labelText('x'.repeat(27))).toBe('x'.repeat(25) + '…');
  });

  it('places on a crowded map the labels that testing each box against every placed and fading one would', () => {
    // The rule itself, box against box: the reference the placing must match.
    const overlap = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
    const reference = (candidates, fading) => {
      const rank = (c) => c.strength + (c.strength > 0.25 ? 0.6 : 0);
      const placed = [];
      const faded = [...fading];
      const out = [];
      for (const c of [...candidates].sort((a, b) => rank(b) - rank(a) || b.shown - a.shown)) {
        const strong = c.strength > 0.25;
        const box = labelBox(c.x, c.y0, c.length, strong ? 0.85 : 1.15);
        if (placed.some((p) => overlap(p, box)) || (!strong && faded.some((p) => overlap(p, box)))) {
          if (c.shown > 0.05) faded.push(labelBox(c.x, c.y0, c.length));
          continue;
        }
        placed.push(box);
        out.push(c.i);
      }
      return out;
    };
    let x = 7;
    const random = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) / 4294967296;
    // A thousand pages over a canvas and the 60 px beyond its edges, some
    // on the same spot, and 500 labels fading.
    for (const [width, height] of [[1200, 800], [300, 200]]) {
      const candidates = Array.from({ length: 1000 }, (_, i) => ({
        i,
        x: i % 97 === 0 ? 100 : -60 + random() * (width + 120),
        y0: i % 97 === 0 ? 100 : -60 + random() * (height + 120),
        length: 1 + Math.floor(random() * 30),
        strength: random() < 0.3 ? 0.05 + 0.2 * random() : 0.3 + 0.7 * random(),
        shown: random() < 0.5 ? 0 : random()
      }));
      const fading = Array.from({ length: 500 }, () => labelBox(-60 + random() * (width + 120), -60 + random() * (height + 120), 1 + Math.floor(random() * 30)));
      const placed = chooseLabels(candidates, fading);
      expect(placed).toEqual(reference(candidates, fading));
      expect(placed.length).toBeGreaterThan(50);
    }
  });

  it('tells a frame worth drawing from one that would look the same', () => {
    const g = graph();
    const cam = { k: 2, tx: 10, ty: 5 };
    const mark = frameMark(g, cam);
    expect(changedSince(mark, g, cam)).toBe(false);
    expect(changedSince(null, g, cam)).toBe(true);
    // 0.2 world units are 0.4 px at zoom 2: not yet; 0.3 are.
    g.nodes[3].x += 0.2;
    expect(changedSince(mark, g, cam)).toBe(false);
    g.nodes[3].x += 0.1;
    expect(changedSince(mark, g, cam)).toBe(true);
    const still = graph();
    const cases = [
      [{ ...cam, k: 2.001 }, () => {}],
      [{ ...cam, tx: 10.5 }, () => {}],
      [cam, (h) => (h.nodes[0].rel = 0.01)],
      [cam, (h) => h.nodes.pop()]
    ];
    for (const [c, change] of cases) {
      const h = graph();
      const m = frameMark(still, cam);
      change(h);
      expect(changedSince(m, h, c)).toBe(true);
    }
  });

  it('draws the sky behind everything: each star where the pan puts it, wrapped, at its twinkle', () => {
    let seed = 1;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const stars = makeStars(random);
    expect(stars.length).toBe(220);
    for (const st of stars) {
      expect(st.size).toBeGreaterThanOrEqual(0.4);
      expect(st.size).toBeLessThanOrEqual(1.5);
      expect(st.alpha).toBeGreaterThanOrEqual(0.04);
      expect(st.alpha).toBeLessThanOrEqual(0.14);
    }
    // 0.13 of the pan, wrapped around both edges.
    const star = { x: 0.9, y: 0.1, size: 1, alpha: 0.1, phase: 0 };
    expect(starAt(star, 400, 300, 0, 0)).toEqual({ x: 360, y: 30 });
    const moved = starAt(star, 400, 300, 1000, -1000);
    expect(moved.x).toBeCloseTo(90, 9);
    expect(moved.y).toBeCloseTo(200, 9);
    expect(twinkle(star, 0)).toBeCloseTo(0.65, 9);
    expect(twinkle(star, Math.PI / 2 / 0.0007)).toBeCloseTo(1, 9);
    expect(twinkle(star, 1234, true)).toBe(0.8);

    const { ctx, log } = recorder(800, 600);
    drawMap(ctx, scene(graph(), { dpr: 2, cam: { k: 1, tx: 1000, ty: -1000 }, stars: [star], t: 0, reduced: true }));
    expect(log.rects).toHaveLength(1);
    const r = log.rects[0];
    expect(r.t).toEqual([0, 0]);
    expect([r.x, r.y, r.w, r.h].map((v) => Math.round(v * 1000) / 1000)).toEqual([179, 399, 2, 2]);
    expect(r.alpha).toBeCloseTo(0.08, 9);
    expect(r.style).toBe('#e8dcc8');
  });

  it('lays the film grain over the whole picture last, its tile at a new offset each frame, fixed with reduced motion', () => {
    globalThis.ImageData ??= class {
      constructor(data, width, height) {
        Object.assign(this, { data, width, height });
      }
    };
    let seed = 3;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const grains = (reduced) =>
      Array.from({ length: 8 }, () => {
        const { ctx, log } = recorder(800, 600);
        drawMap(ctx, scene(graph(), { dpr: 2, grain: grainOffset(reduced, random) }));
        const last = log.rects.at(-1);
        // The repeated 192 px tile, over every pixel of the canvas, after
        // everything else.
        expect(last.style.pattern.width).toBe(192);
        expect(last.style.repeat).toBe('repeat');
        expect(last.after).toBe(log.images.length);
        expect([last.x + last.t[0], last.y + last.t[1], last.w, last.h]).toEqual([0, 0, 800, 600]);
        expect(last.alpha).toBe(1);
        return last.t.join(',');
      });
    const moving = grains(false);
    expect(new Set(moving).size).toBeGreaterThanOrEqual(6);
    for (const t of moving) for (const v of t.split(',').map(Number)) expect(v >= 0 && v < 192 && Number.isInteger(v)).toBe(true);
    expect(new Set(grains(true))).toEqual(new Set(['0,0']));
    // A picture drawn without a grain (a kept one, a test) has none.
    const { ctx, log } = recorder(800, 600);
    drawMap(ctx, scene(graph(), { dpr: 2 }));
    expect(log.rects.filter((r) => r.style?.pattern)).toEqual([]);
  });

  it('lets the dust breathe and fresh glows swell only as far as the map breathes, less under a focus', () => {
    expect(dustBreath(0, 0, 1)).toBeCloseTo(0.72, 12);
    expect(dustBreath(1, Math.PI / 2 / 0.0011 - 2.4 / 0.0011, 1)).toBeCloseTo(1, 9);
    expect(dustBreath(0, 3 * Math.PI / 2 / 0.0011, 1)).toBeCloseTo(0.44, 9);
    expect(dustBreath(0, 3 * Math.PI / 2 / 0.0011, 0.5)).toBeCloseTo(0.72, 9);
    expect(dustBreath(3, 1234, 0)).toBe(1);
    expect(freshSwell(700 * Math.PI / 2, 1)).toBeCloseTo(1, 12);
    expect(freshSwell(700 * Math.PI / 2, 0.5)).toBeCloseTo(0.5, 12);
    expect(freshSwell(0, 0)).toBe(0);

    // Page f links to nothing: dust. The disc of it is the last image of its colour.
    const g = buildGraph({ nodes: [node('a', 'person', 100), node('b', 'project', 90), node('f', 'tool', 50)], edges: [{ source: 'a', target: 'b' }] }, 1000 + 86400);
    [[100, 100], [200, 100], [150, 200]].forEach(([x, y], i) => Object.assign(g.nodes[i], { x, y }));
    const f = g.nodes[2];
    expect(f.core).toBe(false);
    const base = 0.45 + 0.55 * f.recency;
    const discOf = (extra) => {
      const { ctx, log } = recorder(400, 300);
      drawMap(ctx, scene(g, extra));
      return imagesOf(log).filter((im) => Math.abs(im.x + im.image.width / 2 - 150) <= 1 && Math.abs(im.y + im.image.height / 2 - 200) <= 1).at(-1).alpha;
    };
    const low = 3 * Math.PI / 2 / 0.0011 - (2.4 * 2) / 0.0011;
    expect(discOf({ t: low, breath: 1 })).toBeCloseTo(base * 0.44, 9);
    expect(discOf({ t: low, breath: 0 })).toBeCloseTo(base, 9);
    expect(discOf({ t: low, breath: 1, lowPower: true })).toBeCloseTo(base, 9);
    // A focus on a (not f's neighbour) at half strength: f fades half way
    // to 0.08, and breathes half as deep.
    const dimmed = base + (0.08 - base) * 0.5;
    expect(discOf({ t: low, breath: 1, focus: g.nodes[0], strength: 0.5 })).toBeCloseTo(dimmed * (1 - 0.56 * 0.5), 9);

    // A fresh page's glow swells by up to 45 %.
    const h = graph();
    for (const n of h.nodes) n.fresh = false;
    h.nodes[0].fresh = true;
    const glowOf = (t, breath) => {
      const { ctx, log } = recorder(400, 300);
      drawMap(ctx, scene(h, { t, breath }));
      const own = imagesOf(log).filter((im) => Math.abs(im.x + im.image.width / 2 - 100) <= 2 && Math.abs(im.y + im.image.height / 2 - 100) <= 2);
      // The halo, the glow, the disc.
      return own[1].image.width;
    };
    const still = glowOf(0, 0);
    expect(glowOf(700 * Math.PI / 2, 1) / still).toBeGreaterThan(1.4);
    expect(glowOf(700 * Math.PI / 2, 1) / still).toBeLessThan(1.5);
    expect(glowOf(-700 * Math.PI / 2, 1)).toBe(still);
  });

  it("brightens and widens the focus's glow with its strength, and no other page's", () => {
    const g = graph();
    for (const n of g.nodes) n.fresh = false;
    // Page a at (100, 100): its halo, its glow, its disc; b at (140, 100).
    const own = (extra, x) => {
      const { ctx, log } = recorder(400, 300);
      drawMap(ctx, scene(g, extra));
      const [halo, glow, disc] = imagesOf(log).filter((im) => Math.abs(im.x + im.image.width / 2 - x) <= 2 && Math.abs(im.y + im.image.height / 2 - 100) <= 2);
      return { halo, glow, disc };
    };
    const none = own({}, 100);
    expect(none.glow.alpha).toBeCloseTo(Math.min(1, 0.72 * none.disc.alpha), 12);
    for (const strength of [0.25, 0.5, 1]) {
      const a = own({ focus: g.nodes[0], strength }, 100);
      expect(a.glow.alpha).toBeCloseTo(Math.min(1, 0.72 * a.disc.alpha + FOCUS_GLOW * strength), 12);
      // b is a's neighbour: brighter too, but with no focus term of its own.
      const b = own({ focus: g.nodes[0], strength }, 140);
      expect(b.glow.alpha).toBeCloseTo(Math.min(1, 0.72 * b.disc.alpha), 12);
      expect(a.glow.image.width).toBeGreaterThan(none.glow.image.width);
    }
    // A page that matches the search well glows wider by 1 + 0.6 rel (in
    // the sprites' 8 % steps); one that matches poorly does not.
    for (const [rel, wider] of [[0.3, 1], [0.9, 1.54]]) {
      g.nodes[0].rel = rel;
      const lit = own({}, 100);
      expect(lit.glow.image.width / none.glow.image.width).toBeGreaterThan(wider / 1.09);
      expect(lit.glow.image.width / none.glow.image.width).toBeLessThan(wider * 1.09);
    }
    g.nodes[0].rel = 0;
  });

  it("warms a pulsed page's core with its ember and flashes it white on top", () => {
    const g = graph();
    const { ctx, log } = recorder(400, 300);
    g.nodes[0].ember = 0.8;
    g.nodes[1].flash = 1;
    drawMap(ctx, scene(g));
    // A flash over b (at 140, 100, the smaller, drawn first) and a tint over
    // a (at 100, 100), each over its own disc; the other pages have neither.
    expect(log.fills.map((f) => [f.style, f.at.x, f.at.y])).toEqual([
      ['#ffffff', 140, 100],
      ['#ffe2c4', 100, 100]
    ]);
    const [flash, tint] = log.fills;
    expect(tint.alpha).toBeGreaterThan(0.3);
    expect(flash.alpha).toBeGreaterThan(0.4);
    // The flash is a disc inside the core; the tint covers it.
    const core = (i) => screenRadius(g.nodes[i], 1);
    expect(flash.at.r).toBeCloseTo(0.7 * core(1), 9);
    expect(tint.at.r).toBeCloseTo(core(0), 9);
  });

  it('draws a ripple as rings around its point over a warm glow', () => {
    const { ctx, log } = recorder(400, 300);
    drawMap(ctx, scene(graph(), { ripples: [{ x: 120, y: 80, age: 450 }] }));
    const want = rippleRings(450, 1);
    expect(log.arcs.slice(0, 2)).toEqual(want.rings.map((w) => ({ x: 120, y: 80, r: w.r })));
    const glow = log.images.find((i) => i.alpha === want.glow.alpha);
    expect(glow).toBeDefined();
    expect(Math.abs(glow.x + glow.image.width / 2 - 120)).toBeLessThanOrEqual(1);
    expect(Math.abs(glow.y + glow.image.height / 2 - 80)).toBeLessThanOrEqual(1);
    // A ripple that has run its course draws nothing.
    const { ctx: c2, log: l2 } = recorder(400, 300);
    drawMap(c2, scene(graph(), { ripples: [{ x: 120, y: 80, age: 900 }] }));
    expect(l2.arcs).toEqual([]);
  });
});
