import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { drawMap, makeStars } from './mapdraw.js';
import { buildGraph, passesFilter } from './mapgraph.js';
import { graphMessage, frameMessage, skyMessage, offscreenDrawer, drawsOffscreen } from './mapoffscreen.js';

// A 2D context that writes down every call and every property set, in
// order; images drawn are named by the order they were made in.
const made = [];
function recording(width, height) {
  const calls = [];
  const target = { canvas: { width, height } };
  const ctx = new Proxy(target, {
    get(t, key) {
      if (key in t) return t[key];
      if (key === 'createRadialGradient' || key === 'createPattern') return () => ({ addColorStop() {} });
      if (key === 'measureText') return (text) => ({ width: text.length * 5 });
      return (...args) => calls.push([key, ...args.map((a) => (typeof a === 'object' && a !== null ? `image ${made.indexOf(a)}` : a))]);
    },
    set(t, key, value) {
      calls.push(['set', key, typeof value === 'object' ? 'pattern or gradient' : value]);
      t[key] = value;
      return true;
    }
  });
  return { ctx, calls };
}

describe('the memory map drawn by a worker', () => {
  let saved;
  let savedImageData;
  beforeAll(() => {
    saved = globalThis.document;
    savedImageData = globalThis.ImageData;
    // The film grain's tile is made from its pixels.
    globalThis.ImageData = class {
      constructor(data, width, height) {
        Object.assign(this, { data, width, height });
      }
    };
    globalThis.document = {
      createElement: () => {
        const r = recording(0, 0);
        const c = { width: 0, height: 0, calls: r.calls, getContext: () => r.ctx };
        made.push(c);
        return c;
      }
    };
  });
  afterAll(() => {
    globalThis.document = saved;
    globalThis.ImageData = savedImageData;
  });

  const node = (slug, type, mentions) => ({ slug, title: `Title of ${slug}`, type, summary: '', mention_count: mentions, first_seen: 0, last_seen: 1000 });
  const graph = () => {
    const g = buildGraph(
      {
        nodes: [node('a', 'person', 100), node('b', 'project', 90), node('c', 'topic', 1), node('d', 'tool', 1), node('e', 'person', 1)],
        edges: [
          { source: 'a', target: 'b', mutual: true },
          { source: 'a', target: 'c' },
          { source: 'd', target: 'e' }
        ]
      },
      1000
    );
    const at = [[100, 100], [140, 100], [200, 200], [30, 50], [-200, 250]];
    g.nodes.forEach((n, i) => ([n.x, n.y, n.z] = [...at[i], 3 * i]));
    g.nodes[1].flash = 0.6;
    g.nodes[2].labelA = 0.4;
    g.nodes[3].rel = 0.7;
    return g;
  };
  const stars = makeStars(() => 0.5, 4);

  // Each case: what the scene holds beyond the camera and the canvas.
  const cases = [
    ['a plain frame', {}],
    ['a focus with its neighbours', { focus: 0, strength: 0.7, selected: 'a' }],
    ['a type filter and a text search', { typeFilter: 'person', hits: ['a', 'e'] }],
    ['a lens, the pointer on a page, in 3D, low power', { hits: ['c'], lens: true, hovered: 1, view: { yaw: 0.4, pitch: 0.2, b: 1 }, lowPower: true }],
    ['sparks, lights, a ripple and the intro', {
      sparks: [{ from: 0, to: 1, color: '#ffaa00', t: 0.2, life: 1 }],
      lights: [{ s: 0, t: 2, at: 0.5, life: 0.5, age: 0.1 }],
      ripples: [{ x: 50, y: 60, age: 120 }], intro: 0.6, breath: 0.5
    }]
  ];

  it.each(cases)('draws %s as the page would, and hands back the labels as the page would leave them', (_, extra) => {
    const g = graph();
    const { focus = -1, hovered = -1, hits = null, lens = false, typeFilter = null, ...rest } = extra;
    const hitSet = hits ? new Set(hits) : null;
    const lensMap = lens ? new Map([['c', 0.9]]) : null;
    const scene = {
      g, cam: { k: 1.2, tx: 10, ty: -5 }, width: 400, height: 300, dpr: 2, labels: true, t: 900, dt: 1 / 30,
      stars, grain: { x: 3, y: 7 }, fitZoom: 1, typeFilter, view: { yaw: 0, pitch: 0, b: 0 },
      focus: focus >= 0 ? g.nodes[focus] : null, hovered: hovered >= 0 ? g.nodes[hovered] : null,
      hits: hitSet, lens: lensMap, passes: (n) => passesFilter(n, typeFilter, hitSet, lensMap), selected: null, ...rest
    };
    // The worker's frame first: the page's own drawing moves the labels on.
    const answers = [];
    const take = offscreenDrawer((m) => answers.push(m));
    const worker = recording(0, 0);
    take({ canvas: { getContext: () => worker.ctx } });
    take({ width: 800, height: 600 });
    take(graphMessage(g, 7));
    take(structuredClone(frameMessage(g, 7, scene)));

    const page = recording(800, 600);
    const easing = drawMap(page.ctx, scene);
    expect(worker.calls.length).toBeGreaterThan(20);
    expect(worker.calls).toEqual(page.calls);
    expect(answers).toEqual([{ ready: 7 }, { drawn: 7, easing, labels: Float64Array.from(g.nodes, (n) => n.labelA), ms: expect.any(Number) }]);
    expect(answers[1].ms).toBeGreaterThanOrEqual(0);
  });

  // The lines' worker and the map's, joined by a port as the page joins
  // them; `lines` is what the lines' worker hands on for each frame.
  const pair = () => {
    const answers = [];
    const images = [];
    const linesCanvas = recording(0, 0);
    linesCanvas.ctx.canvas.transferToImageBitmap = () => {
      const image = { n: images.length, closed: false, close() { this.closed = true; } };
      images.push(image);
      return image;
    };
    const toMap = { sent: [], postMessage(m) { this.sent.push(m); } };
    const lines = offscreenDrawer(() => { throw new Error('the lines worker posts nothing to the page'); });
    lines({ canvas: { getContext: () => linesCanvas.ctx }, linesTo: toMap });
    const fromLines = {};
    const mapCanvas = recording(0, 0);
    const map = offscreenDrawer((m) => answers.push(m));
    map({ canvas: { getContext: () => mapCanvas.ctx } });
    map({ linesFrom: fromLines });
    const deliver = () => {
      for (const m of toMap.sent.splice(0)) fromLines.onmessage({ data: m });
    };
    return { answers, images, lines, map, deliver, linesCalls: linesCanvas.calls, mapCalls: mapCanvas.calls };
  };
  const sceneOf = (g, extra) => {
    const { focus = -1, hovered = -1, hits = null, lens = false, typeFilter = null, ...rest } = extra;
    const hitSet = hits ? new Set(hits) : null;
    const lensMap = lens ? new Map([['c', 0.9]]) : null;
    return {
      g, cam: { k: 1.2, tx: 10, ty: -5 }, width: 400, height: 300, dpr: 2, labels: true, t: 900, dt: 1 / 30,
      stars, grain: { x: 3, y: 7 }, fitZoom: 1, typeFilter, view: { yaw: 0, pitch: 0, b: 0 },
      focus: focus >= 0 ? g.nodes[focus] : null, hovered: hovered >= 0 ? g.nodes[hovered] : null,
      hits: hitSet, lens: lensMap, passes: (n) => passesFilter(n, typeFilter, hitSet, lensMap), selected: null, ...rest
    };
  };

  it.each(cases.flatMap(([what, extra]) => [[what, extra, 'before'], [what, extra, 'after']]))(
    'with a second worker stroking the lines, draws %s as the page would: the lines are the ones the page strokes, laid where it strokes them, with lines that come %s the frame',
    (_, extra, when) => {
      const g = graph();
      const scene = sceneOf(g, extra);
      const w = pair();
      for (const take of [w.lines, w.map]) {
        take({ width: 800, height: 600 });
        take(graphMessage(g, 7));
      }
      const message = frameMessage(g, 7, scene, 12);
      w.lines(structuredClone(message));
      if (when === 'before') w.deliver();
      w.map(structuredClone(message));
      if (when === 'after') {
        // The frame waits for its lines.
        expect(w.answers).toEqual([{ ready: 7 }]);
        w.deliver();
      }
      const page = recording(800, 600);
      const easing = drawMap(page.ctx, scene);
      expect(w.answers).toEqual([{ ready: 7 }, { drawn: 7, easing, labels: Float64Array.from(g.nodes, (n) => n.labelA), ms: expect.any(Number) }]);
      // The lines' canvas: cleared, then the page's own strokes.
      expect(w.linesCalls.slice(0, 4)).toEqual([
        ['setTransform', 1, 0, 0, 1, 0, 0],
        ['set', 'globalAlpha', 1],
        ['set', 'globalCompositeOperation', 'source-over'],
        ['clearRect', 0, 0, 800, 600]
      ]);
      const strokes = w.linesCalls.slice(4, -1);
      expect(strokes.filter((c) => c[0] === 'stroke').length).toBeGreaterThan(0);
      // The map's picture: the page's, with its lines' image laid over the
      // background where the page strokes them; the image is let go.
      const at = w.mapCalls.findIndex((c) => c[0] === 'drawImage' && c[1] === 'image -1');
      expect(w.mapCalls.slice(at - 3, at + 1)).toEqual([
        ['setTransform', 1, 0, 0, 1, 0, 0],
        ['set', 'globalAlpha', 1],
        ['set', 'globalCompositeOperation', 'source-over'],
        ['drawImage', 'image -1', 0, 0]
      ]);
      expect([...w.mapCalls.slice(0, at - 3), ...strokes, ...w.mapCalls.slice(at + 1)]).toEqual(page.calls);
      expect(w.images.map((i) => i.closed)).toEqual([true]);
    }
  );

  it('with a second worker, strokes the lines itself where none came for the frame, and lets go of lines of frames gone by', () => {
    const g = graph();
    const scene = sceneOf(g, {});
    const w = pair();
    // The lines' worker holds no graph: it hands on no image.
    w.map({ width: 800, height: 600 });
    w.map(graphMessage(g, 7));
    w.lines({ width: 800, height: 600 });
    w.lines(structuredClone(frameMessage(g, 7, scene, 1)));
    w.map(structuredClone(frameMessage(g, 7, scene, 1)));
    w.deliver();
    const page = recording(800, 600);
    drawMap(page.ctx, scene);
    expect(w.mapCalls).toEqual(page.calls);
    expect(w.images).toEqual([]);
    expect(w.answers.map((a) => a.drawn)).toEqual([undefined, 7]);
    // With the graph, lines of frame 2 come late, after frame 3 was asked
    // for: they are let go, and frame 3 waits for its own.
    w.lines(graphMessage(g, 7));
    w.lines(structuredClone(frameMessage(g, 7, scene, 2)));
    w.lines(structuredClone(frameMessage(g, 7, scene, 3)));
    const late = w.images[0];
    const own = w.images[1];
    w.map(structuredClone(frameMessage(g, 7, scene, 3)));
    expect(w.answers).toHaveLength(2);
    w.deliver();
    expect(late.closed).toBe(true);
    expect(own.closed).toBe(true);
    expect(w.answers).toHaveLength(3);
    expect(w.mapCalls.filter((c) => c[0] === 'drawImage' && c[1] === 'image -1')).toHaveLength(1);
  });

  it('draws the unfolding and, once its layout is at rest, its labels still fading, while nobody is at the map', () => {
    const none = { unfolding: false, settling: false, labelsFading: false, atMap: false };
    for (const [state, worker] of [
      [{}, false],
      [{ unfolding: true }, true],
      [{ settling: true }, true],
      // The layout at rest, the worker's labels still fading in and out.
      [{ labelsFading: true }, true],
      // Someone at the map: the page draws, whatever is left.
      [{ unfolding: true, atMap: true }, false],
      [{ settling: true, atMap: true }, false],
      [{ labelsFading: true, atMap: true }, false]
    ])
      expect(drawsOffscreen({ ...none, ...state })).toBe(worker);
  });

  it('draws the sky in its picture: each frame on the sky background, copied whole, with the nebulae added among the wide glows (none in low-power mode)', () => {
    const g = graph();
    const answers = [];
    const take = offscreenDrawer((m) => answers.push(m));
    const worker = recording(0, 0);
    take({ canvas: { getContext: () => worker.ctx }, sky: true, width: 800, height: 600 });
    // The background of its size is made with the graph, before it says it is ready.
    const beforeGraph = made.length;
    take(graphMessage(g, 4));
    expect(answers).toEqual([{ ready: 4 }]);
    const early = made.slice(beforeGraph).find((c) => c.width === 800 && c.height === 600);
    expect(early).toBeDefined();
    const places = [{ color: '#ffb37a', x: 120, y: 80, r: 300 }, { color: '#5fd4c4', x: 260, y: 200, r: 180 }];
    // Each frame: the canvas's size (device pixels, at a pixel ratio of 2), the fade-in, low power.
    const frames = [
      [800, 600, 1, false],
      [800, 600, 0.5, false],
      [640, 480, 1, false],
      [640, 480, 1, true]
    ];
    const backgrounds = [];
    for (const [w, h, intro, lowPower] of frames) {
      take({ width: w, height: h });
      const scene = {
        g, cam: { k: 1, tx: 0, ty: 0 }, width: w / 2, height: h / 2, dpr: 2, labels: true, focus: null, hits: null, lens: null,
        lowPower, sky: skyMessage(lowPower ? [] : places, intro)
      };
      const before = worker.calls.length;
      const lengths = made.map((c) => c.calls.length);
      take(structuredClone(frameMessage(g, 4, scene)));
      const frame = worker.calls.slice(before);
      // The frame starts from the background, copied whole, instead of a cleared canvas.
      const start = frame.findIndex((c) => c[0] === 'drawImage');
      expect(frame.slice(0, start + 1)).toEqual([
        ['setTransform', 1, 0, 0, 1, 0, 0],
        ['set', 'globalAlpha', 1],
        ['set', 'globalCompositeOperation', 'copy'],
        ['drawImage', expect.stringMatching(/^image \d+$/), 0, 0]
      ]);
      expect(frame.some((c) => c[0] === 'clearRect')).toBe(false);
      const background = made[Number(frame[start][1].split(' ')[1])];
      expect([background.width, background.height]).toEqual([w, h]);
      backgrounds.push(background);
      // The nebulae: each a glow stretched over its size (2 r at the
      // layer's eighth of a device pixel ratio of 2), added at their alpha
      // on the quarter-size layer of the wide glows.
      const wide = made.find((c) => c.width === Math.ceil(w / 4) && c.height === Math.ceil(h / 4));
      const calls = wide.calls.slice(lengths[made.indexOf(wide)] ?? 0);
      const stretched = calls.filter((c) => c[0] === 'drawImage' && c.length === 6);
      expect(stretched.map((c) => [c[4], c[5]])).toEqual(lowPower ? [] : places.map((nb) => [nb.r, nb.r]));
      if (!lowPower) {
        const first = calls.indexOf(stretched[0]);
        expect(calls.slice(first - 2, first)).toEqual([
          ['set', 'globalCompositeOperation', 'lighter'],
          ['set', 'globalAlpha', 0.085 * intro]
        ]);
      }
    }
    // The background is made once per size.
    expect(backgrounds[0]).toBe(early);
    expect(backgrounds[1]).toBe(backgrounds[0]);
    expect(backgrounds[2]).not.toBe(backgrounds[0]);
    expect(backgrounds[3]).toBe(backgrounds[2]);
    expect(answers).toHaveLength(1 + frames.length);
  });

  it('draws no frame of a graph it does not hold, and answers it all the same', () => {
    const g = graph();
    const answers = [];
    const take = offscreenDrawer((m) => answers.push(m));
    const worker = recording(800, 600);
    take({ canvas: { getContext: () => worker.ctx } });
    take(graphMessage(g, 1));
    const scene = { g, cam: { k: 1, tx: 0, ty: 0 }, width: 400, height: 300, dpr: 2, labels: true, focus: null, hits: null, lens: null };
    take(frameMessage(g, 2, scene));
    expect(worker.calls).toEqual([]);
    expect(answers).toEqual([{ ready: 1 }, { drawn: 2, easing: false, labels: null, ms: 0 }]);
  });

  it('makes the labels of a graph it is given before it says it is ready, and draws its first frame with them', () => {
    const g = graph();
    g.nodes.forEach((n, i) => (n.title = `A page never drawn ${i}`));
    const answers = [];
    const take = offscreenDrawer((m) => answers.push(m));
    take({ canvas: { getContext: () => recording(800, 600).ctx } });
    // A label's image is the one canvas a text is written on.
    const labelImages = (from) => made.slice(from).filter((c) => c.calls.some((call) => call[0] === 'fillText'));
    const before = made.length;
    take(graphMessage(g, 3, 2));
    expect(answers).toEqual([{ ready: 3 }]);
    expect(labelImages(before)).toHaveLength(g.nodes.length);
    const scene = { g, cam: { k: 1, tx: 0, ty: 0 }, width: 400, height: 300, dpr: 2, labels: true, focus: null, hits: null, lens: null };
    const after = made.length;
    take(frameMessage(g, 3, scene));
    expect(answers).toHaveLength(2);
    // Glows and discs may be new; no label is.
    expect(labelImages(after)).toEqual([]);
  });
});
