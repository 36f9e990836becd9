import { describe, it, expect } from 'vitest';
import { buildGraph, tick, fit, framedNodes, zoomAbout, zoomLimits, lensScores, ageText, textHits, caption, neighbours, colorOf, sameAnswer, age, settle, advance, SETTLE_TICKS, project, turnView, dragView, frameTimed, FRAME_TIMER, FLAT_VIEW } from './mapgraph.js';

const node = (slug, type, mentions, extra = {}) => ({ slug, title: slug.toUpperCase(), type, summary: '', mention_count: mentions, first_seen: 0, last_seen: 1000, ...extra });

describe('memory map model', () => {
  const answer = {
    nodes: [node('a', 'person', 100), node('b', 'project', 1), node('c', 'topic', 10), node('d', 'tool', 5), node('e', 'person', 50)],
    edges: [{ source: 'a', target: 'b', mutual: true }, { source: 'a', target: 'zzz' }],
    sim_edges: [[0, 2, 0.9, 1], [1, 2, 0.5, 0], [3, 3, 0.7, 0]],
    semantic: { ready: true }
  };

  it('sizes nodes by mentions, colours links by the more mentioned end and weighs threads', () => {
    const g = buildGraph(answer, 1000);
    expect(g.nodes[0].r).toBeCloseTo(21.2, 5);
    expect(g.nodes[1].r).toBeCloseTo(4.2 + 17 * Math.pow(0.01, 0.4), 5);
    expect(g.links).toEqual([{ s: 0, t: 1, mutual: true, color: colorOf('person') }]);
    expect(g.sims.map((e) => [e.w, e.mutual])).toEqual([[1, true], [0.15, false]]);
    expect(g.nodes.map((n) => n.core)).toEqual([true, true, true, false, false]);
    expect(g.nodes[0].fresh).toBe(true);
    expect(caption(g)).toBe('5 memories · 1 ties · 2 threads');
    expect(g.semanticReady).toBe(true);
  });

  it('separates nodes that start on the same spot and settles', () => {
    const g = buildGraph({ nodes: [node('x', 'person', 1, { pos: [0, 0, 0] }), node('y', 'person', 1, { pos: [0, 0, 0] })] });
    g.nodes[1].x = g.nodes[0].x;
    g.nodes[1].y = g.nodes[0].y;
    for (let i = 0; i < 50; i++) tick(g);
    const [p, q] = g.nodes;
    expect(Number.isFinite(p.x) && Number.isFinite(q.y)).toBe(true);
    expect(Math.hypot(p.x - q.x, p.y - q.y)).toBeGreaterThan(1);
    let steps = 0;
    while (tick(g) && steps < 5000) steps += 1;
    expect(g.alpha).toBeLessThan(0.02);
  });

  // A map of 40 linked pages in a chain and 20 unlinked ones, settled.
  const settled = () => {
    const nodes = Array.from({ length: 60 }, (_, i) => node(`p${i}`, ['person', 'project', 'topic'][i % 3], 1 + (i % 7)));
    const edges = Array.from({ length: 39 }, (_, i) => ({ source: `p${i}`, target: `p${i + 1}`, mutual: i % 2 === 0 }));
    const g = buildGraph({ nodes, edges }, 1000);
    while (tick(g)) {}
    return g;
  };
  const radius = (n) => Math.hypot(n.x, n.y);

  it('moves on its own while idle: the dust turns about its ring, every page wanders, and it never settles', () => {
    const g = settled();
    expect(tick(g)).toBe(false);
    g.idle = true;
    const dust = g.nodes.find((n) => !n.core);
    const [angle, x, y] = [dust.targetAngle, g.nodes[0].x, g.nodes[0].y];
    let t = 0;
    for (let i = 0; i < 120; i++) expect(tick(g, 1 / 60, (t += 1 / 60))).toBe(true);
    expect(g.alpha).toBeCloseTo(0.035 * 0.992, 9);
    expect(dust.targetAngle - angle).toBeCloseTo(120 * dust.omega / 60, 9);
    expect(Math.hypot(g.nodes[0].x - x, g.nodes[0].y - y)).toBeGreaterThan(0.5);
    // Idle motion off, it cools and settles again.
    g.idle = false;
    let steps = 0;
    while (tick(g) && steps < 1000) steps += 1;
    expect(steps).toBeLessThan(100);
  });

  it('gathers the pages a lens ranks towards the centre and lets the others go out, easing in and out', () => {
    const g = settled();
    const top = new Set([5, 17, 33]);
    for (const n of g.nodes) n.relT = top.has(n.i) ? 1 : 0;
    const spread = (set) => [...set].reduce((m, i) => m + radius(g.nodes[i]), 0) / set.size;
    const rest = new Set(g.nodes.filter((n) => n.core && !top.has(n.i)).map((n) => n.i));
    expect(spread(top)).toBeGreaterThan(0.5 * spread(rest));
    g.lensOn = true;
    g.alpha = 0.6;
    tick(g, 1 / 60);
    expect(g.lambda).toBeCloseTo(0.05, 9);
    for (let i = 0; i < 400; i++) tick(g, 1 / 60);
    expect(g.lambda).toBeGreaterThan(0.99);
    expect(spread(top)).toBeLessThan(0.4 * spread(rest));
    // The lens gone, its factor eases out and lands on 0.
    g.lensOn = false;
    g.alpha = 0.5;
    for (let i = 0; i < 200; i++) tick(g, 1 / 60);
    expect(g.lambda).toBe(0);
  });

  it('frames the pages a lens gathered once it has gathered three or more, else every page', () => {
    const g = settled();
    const rank = (ids) => g.nodes.forEach((n) => (n.relT = n.rel = ids.includes(n.i) ? 0.9 : 0));
    rank([1, 2, 3]);
    expect(framedNodes(g)).toBe(g.nodes);
    g.lambda = 0.6;
    expect(framedNodes(g).map((n) => n.i)).toEqual([1, 2, 3]);
    rank([1, 2]);
    expect(framedNodes(g)).toBe(g.nodes);
  });

  it('leaves the page the pointer holds where the pointer put it', () => {
    const g = settled();
    g.alpha = 0.5;
    const held = g.nodes[3];
    held.x = 400;
    held.y = -300;
    g.dragged = 3;
    for (let i = 0; i < 30; i++) tick(g, 1 / 60);
    expect([held.x, held.y]).toEqual([400, -300]);
    // Its neighbours are drawn after it.
    const next = g.nodes[4];
    expect(Math.hypot(next.x - 400, next.y + 300)).toBeLessThan(400);
    g.dragged = -1;
    tick(g, 1 / 60);
    expect([held.x, held.y]).not.toEqual([400, -300]);
  });

  it('keeps zoom within its limits about the pointer', () => {
    expect(zoomLimits(2)).toEqual([0.3, 6]);
    expect(zoomLimits(0.4)).toEqual([0.2, 6]);
    const cam = { k: 6, tx: 0, ty: 0 };
    expect(zoomAbout(cam, 2, 100, 100, 1)).toEqual(cam);
    const z = zoomAbout({ k: 1, tx: 0, ty: 0 }, 2, 100, 50, 1);
    expect(z).toEqual({ k: 2, tx: -100, ty: -50 });
    const f = fit([{ x: -50, y: 0 }, { x: 50, y: 0 }], 870, 490);
    expect(f.k).toBe(2);
    expect(f.tx).toBe(435);
  });

  it('normalises semantic scores and matches text on title and slug', () => {
    const scores = lensScores([['a', 0.9], ['b', 0.8], ['c', 0.5], ['d', 0.4], ['e', 0.1]]);
    expect(scores.get('a')).toBe(1);
    expect(scores.has('d')).toBe(false);
    const g = buildGraph(answer);
    expect([...textHits(g.nodes, ' A ')]).toEqual(['a']);
    expect(textHits(g.nodes, '  ')).toBeNull();
  });

  it.each([
    [30, '1m ago'], [3000, '50m ago'], [7200, '2h ago'], [200000, '2d ago'], [2000000, '3w ago']
  ])('%i seconds is %s', (s, want) => expect(ageText(s)).toBe(want));

  it('lists linked pages and unlinked neighbours by meaning', () => {
    const g = buildGraph(answer);
    const n = neighbours(g, 2);
    expect(n.linked).toEqual([]);
    expect(n.related.map((x) => x.slug)).toEqual(['a', 'b']);
    expect(neighbours(g, 0).linked.map((x) => x.slug)).toEqual(['b']);
    expect(neighbours(g, 0).related.map((x) => x.slug)).toEqual(['c']);
  });

  it('tells a changed graph from the same one answered again later', () => {
    const again = JSON.parse(JSON.stringify({ ...answer, generated_at: 1 }));
    expect(sameAnswer({ ...answer, generated_at: 2 }, again)).toBe(true);
    const changed = [
      (a) => (a.nodes[1].title = 'B2'),
      (a) => (a.nodes[2].mention_count += 1),
      (a) => a.nodes.pop(),
      (a) => (a.edges[0].mutual = false),
      (a) => a.sim_edges[1].splice(2, 1, 0.55),
      (a) => (a.semantic.ready = false),
      (a) => (a.nodes[0].pos = [0, 0, 0]),
      (a) => delete a.semantic
    ];
    for (const change of changed) {
      const b = JSON.parse(JSON.stringify(answer));
      change(b);
      expect(sameAnswer(answer, b)).toBe(false);
      expect(sameAnswer(b, answer)).toBe(false);
    }
    expect(sameAnswer(answer, null)).toBe(false);
  });

  it('ages a kept graph to the time it is shown again', () => {
    const g = buildGraph(answer, 1000);
    expect(g.nodes[0].fresh).toBe(true);
    age(g, 1000 + 10 * 86400);
    expect(g.nodes[0].fresh).toBe(false);
    expect(g.nodes[0].recency).toBeCloseTo(Math.exp(-1), 5);
  });

  it('spreads the first layout over frames and ends where its steps run at once end', () => {
    const big = {
      nodes: Array.from({ length: 40 }, (_, i) => node(`n${i}`, ['person', 'project', 'topic'][i % 3], i + 1)),
      edges: Array.from({ length: 30 }, (_, i) => ({ source: `n${i}`, target: `n${(i * 7 + 3) % 40}`, mutual: i % 4 === 0 }))
    };
    const once = buildGraph(big, 1000);
    for (let i = 0; i < SETTLE_TICKS; i++) tick(once, 1 / 60);
    const spread = buildGraph(big, 1000);
    expect(spread.settling).toBe(SETTLE_TICKS);
    // A spent budget still runs one step; 12 ms at 5 ms a step runs three;
    // a clock that stands still runs them all.
    let t = 0;
    const clock = () => (t += 5);
    expect(settle(spread, 0, clock)).toBe(SETTLE_TICKS - 1);
    expect(settle(spread, 12, clock)).toBe(SETTLE_TICKS - 4);
    expect(settle(spread, 1, () => 0)).toBe(0);
    expect(spread.ticks).toBe(SETTLE_TICKS);
    expect(spread.nodes.map((n) => [n.x, n.y, n.z])).toEqual(once.nodes.map((n) => [n.x, n.y, n.z]));
  });

  it('steps the layout 60 times a second of frame time however often frames come, and stops stepping once settled', () => {
    const big = {
      nodes: Array.from({ length: 40 }, (_, i) => node(`n${i}`, ['person', 'project', 'topic'][i % 3], i + 1)),
      edges: Array.from({ length: 30 }, (_, i) => ({ source: `n${i}`, target: `n${(i * 7 + 3) % 40}`, mutual: i % 4 === 0 }))
    };
    const places = (g) => g.nodes.map((n) => [n.x, n.y, n.z, n.rel]);
    // Two seconds of frames at 60, 25 and 7 a second (the last capped at
    // three steps a frame), each against the same layout stepped one step
    // at a time.
    for (const [fps, frames, want] of [[60, 120, 120], [25, 50, 120], [7, 14, 42]]) {
      const g = buildGraph(big, 1000);
      let owed = 0;
      const perFrame = [];
      for (let f = 0; f < frames; f++) {
        const r = advance(g, 1 / fps, owed);
        expect(r.moving).toBe(true);
        perFrame.push(r.steps);
        owed = r.owed;
      }
      expect([fps, g.ticks]).toEqual([fps, want]);
      expect(Math.max(...perFrame)).toBe(fps === 60 ? 1 : 3);
      const alone = buildGraph(big, 1000);
      for (let i = 0; i < want; i++) tick(alone, 1 / 60);
      expect(places(g)).toEqual(places(alone));
    }
    // A frame soon after the last still steps once; one after a long pause
    // steps three times and carries at most one step over.
    const g = buildGraph(big, 1000);
    expect(advance(g, 0.001, 0)).toEqual({ moving: true, steps: 1, owed: 0 });
    expect(advance(g, 2, 0)).toEqual({ moving: true, steps: 3, owed: 1 });
    // Settled: no step, nothing owed, and nothing moves.
    while (tick(g)) {
      /* to the end */
    }
    const still = places(g);
    expect(advance(g, 1 / 25, 0.5)).toEqual({ moving: false, steps: 0, owed: 0 });
    expect(places(g)).toEqual(still);
  });

  describe('3D view', () => {
    const three = () => {
      const g = buildGraph({ nodes: [node('p', 'person', 5), node('q', 'topic', 1)] });
      Object.assign(g.nodes[0], { x: 100, y: 0, z: 0 });
      Object.assign(g.nodes[1], { x: 0, y: 0, z: 100 });
      g.ringL = 300;
      return g;
    };

    it('is the flat map until it blends in, then turns, tilts and puts far nodes smaller', () => {
      const g = three();
      const flat = project(g, FLAT_VIEW, 1, 1);
      expect([flat.x[0], flat.y[0], flat.pers[0], flat.x[1], flat.pers[1]]).toEqual([100, 0, 1, 0, 1]);

      // A quarter turn without tilt: the node at x 100 goes into depth
      // (smaller), the one at z 100 comes to the side at depth 0.
      const f = 300 * 2.9; // the ring's radius times the clamp at zoom ratio 1
      const P = project(g, { yaw: Math.PI / 2, pitch: 0, b: 1 }, 1, 1);
      const dFar = f / (f + 100);
      expect(P.x[0]).toBeCloseTo(0, 6);
      expect(P.u[0]).toBeCloseTo(100, 6);
      expect(P.pers[0]).toBeCloseTo(dFar, 6);
      expect(P.pers[0]).toBeLessThan(1);
      expect(P.x[1]).toBeCloseTo(-100, 6);
      expect(P.pers[1]).toBeCloseTo(1, 6);
      // Turned the other way it comes near, and larger.
      const N = project(g, { yaw: -Math.PI / 2, pitch: 0, b: 1 }, 1, 1);
      expect(N.pers[0]).toBeCloseTo(f / (f - 100), 6);
      expect(N.pers[0]).toBeGreaterThan(1);
      // Half blended: halfway between the flat place and the turned one.
      const H = project(g, { yaw: Math.PI / 2, pitch: 0, b: 0.5 }, 1, 1);
      expect(H.x[0]).toBeCloseTo(50, 6);
      expect(H.pers[0]).toBeCloseTo(1 + (dFar - 1) / 2, 6);

      // A tilt moves depth into height.
      const T = project(g, { yaw: 0, pitch: Math.PI / 2, b: 1 }, 1, 1);
      expect(T.y[1]).toBeCloseTo(-100, 6);
      expect(T.u[1]).toBeCloseTo(0, 6);
    });

    it('blends in within two seconds, turns 0.05 rad a second unless still, and drags within the tilt limit', () => {
      let v = { ...FLAT_VIEW };
      for (let i = 0; i < 60; i++) v = turnView(v, { on: true, dt: 1 / 60 });
      expect(v.b).toBeCloseTo(1 - Math.pow(1 - 4 / 60, 60), 9);
      for (let i = 0; i < 60; i++) v = turnView(v, { on: true, dt: 1 / 60 });
      expect(v.b).toBe(1);
      expect(v.yaw).toBeCloseTo(0.1, 6);
      expect(turnView(v, { on: true, dt: 1, reduced: true }).yaw).toBe(v.yaw);
      expect(turnView(v, { on: true, dt: 1, rotating: true }).yaw).toBe(v.yaw);
      let off = v;
      for (let i = 0; i < 120; i++) off = turnView(off, { on: false, dt: 1 / 60 });
      expect(off.b).toBe(0);
      expect(off.yaw).toBe(v.yaw);
      const dragged = dragView({ yaw: 0, pitch: 0.35, b: 1 }, 100, 1000);
      expect(dragged.yaw).toBeCloseTo(0.5, 9);
      expect(dragged.pitch).toBe(1.2);
      expect(dragView(dragged, 0, -10000).pitch).toBe(-1.2);
    });
  });

  it('goes low-power after 41 long frames in a row and back after 241 quick ones; frames in between reset neither', () => {
    let s = { ...FRAME_TIMER };
    const run = (ms, n) => {
      for (let i = 0; i < n; i++) s = frameTimed(s, ms);
    };
    run(40, 40);
    expect(s.on).toBe(false);
    run(40, 1);
    expect(s.on).toBe(true);
    // Smoothing: a few quick frames after long ones still read long.
    run(16, 5);
    expect(s.smooth).toBeGreaterThan(26);
    expect(s.on).toBe(true);
    run(10, 300);
    expect(s.on).toBe(false);
    // Frames between the bounds keep both counts: 30 long frames counted,
    // then middling ones, and eleven more long ones turn it on.
    s = { smooth: 22, slow: 30, quick: 5, on: false };
    run(22, 100);
    expect([s.slow, s.quick, s.on]).toEqual([30, 5, false]);
    let more = 0;
    while (!s.on && more < 100) {
      s = frameTimed(s, 60);
      more += 1;
    }
    expect(s.slow).toBe(41);
    expect(more).toBeLessThan(41);
  });
  it('makes the 8 most mentioned linked pages its anchors, never an unlinked one', () => {
    // p0..p9 linked in a chain with mentions 10..19; u, unlinked, mentioned most.
    const nodes = Array.from({ length: 10 }, (_, i) => node(`p${i}`, 'topic', 10 + i));
    nodes.push(node('u', 'topic', 99));
    const edges = Array.from({ length: 9 }, (_, i) => ({ source: `p${i}`, target: `p${i + 1}` }));
    const g = buildGraph({ nodes, edges }, 1000);
    expect(g.nodes.filter((n) => n.anchor).map((n) => n.slug).sort()).toEqual(['p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9']);
    expect(buildGraph({ nodes: [node('a', 'topic', 5)], edges: [] }, 1000).nodes[0].anchor).toBe(false);
  });
});
