import { describe, it, expect } from 'vitest';
import { buildGraph, tick, fit, zoomAbout, zoomLimits, lensScores, ageText, textHits, caption, neighbours, colorOf, sameAnswer, age, settle, SETTLE_TICKS } from './mapgraph.js';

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
});
