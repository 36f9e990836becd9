import { describe, it, expect } from 'vitest';
import { buildGraph, tick, advance, SETTLE_TICKS } from './mapgraph.js';
import {
  layoutInput, unfold, makeUnfolding, receive, play, advancePlayed, handOver, startUnfolding, STEPS_PER_MESSAGE,
  unfoldingWait, frameTimeOf, UNFOLDING_FRAME_MS
} from './maplayout.js';

const node = (slug, type, mentions) => ({ slug, title: slug, type, summary: '', mention_count: mentions, first_seen: 0, last_seen: 1000 });

// 50 pages: a chain of 36 linked ones with threads between some, and 14
// unlinked ones on the ring.
function answer() {
  const types = ['person', 'project', 'topic', 'tool', 'org'];
  const nodes = Array.from({ length: 50 }, (_, i) => node(`p${i}`, types[i % 5], 1 + ((i * 37) % 90)));
  const edges = Array.from({ length: 35 }, (_, i) => ({ source: `p${i}`, target: `p${i + 1}`, mutual: i % 3 === 0 }));
  const sims = Array.from({ length: 12 }, (_, i) => [i, i + 7, 0.3 + 0.05 * i, i % 2]);
  return { nodes, edges, sim_edges: sims };
}

// The places of every page, as x, y, z per page.
const places = (g) => g.nodes.flatMap((n) => [n.x, n.y, n.z]);
const furthest = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// The unfolding worked out by `unfold` (synchronously here), received whole.
function unfolded(g) {
  const u = makeUnfolding(g);
  const input = layoutInput(g);
  u.start0 = { x: input.x, y: input.y, z: input.z };
  const sent = [];
  unfold(input, STEPS_PER_MESSAGE, (m) => sent.push(m));
  for (const m of sent) receive(u, m);
  return { u, sent };
}

describe('the unfolding worked out off the page', () => {
  it('shows step by step where the page would have stepped, and lands exactly where the page settles', () => {
    const own = buildGraph(answer(), 1000);
    const { u, sent } = unfolded(buildGraph(answer(), 1000));
    expect(sent.at(-1).done).toBe(true);
    expect(sent.slice(0, -1).every((m) => m.steps === STEPS_PER_MESSAGE && !m.done)).toBe(true);
    let shown = 0;
    for (;;) {
      const moved = tick(own, 1 / 60);
      const r = play(u, 1);
      if (!moved) {
        expect(r).toEqual({ moving: false, steps: 0 });
        break;
      }
      shown += 1;
      expect(r.steps).toBe(1);
      // Places travel as 32-bit floats: far under a pixel.
      expect(furthest(places(u.g), places(own))).toBeLessThan(1e-3 * Math.max(1, own.ringL));
      expect(u.g.alpha).toBe(own.alpha);
      expect(u.g.ringL).toBe(own.ringL);
    }
    expect(shown).toBeGreaterThan(300);
    expect(u.g.ticks).toBe(own.ticks);
    expect(places(u.g)).toEqual(places(own));
  });

  it('counts a frame’s steps as the page counts its own, and shows no step it has not received', () => {
    const cases = [
      { dt: 1 / 60, owed: 0, steps: 1 },
      { dt: 1 / 30, owed: 0, steps: 2 },
      { dt: 0.05, owed: 0.5, steps: 3 },
      { dt: 1 / 120, owed: 0.2, steps: 1 }
    ];
    for (const c of cases) {
      const own = buildGraph(answer(), 1000);
      const { u } = unfolded(buildGraph(answer(), 1000));
      const a = advance(own, c.dt, c.owed);
      const b = advancePlayed(u, c.dt, c.owed);
      expect(b, JSON.stringify(c)).toEqual(a);
      expect(b.steps).toBe(c.steps);
    }
    const g = buildGraph(answer(), 1000);
    const u = makeUnfolding(g);
    const sent = [];
    unfold(layoutInput(g), 4, (m) => sent.push(m));
    receive(u, sent[0]);
    expect(play(u, 10)).toEqual({ moving: true, steps: 4 });
    expect(play(u, 10)).toEqual({ moving: true, steps: 0 });
    expect(g.ticks).toBe(4);
  });

  it('hands the layout back with the velocities it had, so that the page goes on as it would have', () => {
    for (const at of [0, 1, SETTLE_TICKS, 137]) {
      const own = buildGraph(answer(), 1000);
      const { u } = unfolded(buildGraph(answer(), 1000));
      for (let i = 0; i < at; i++) tick(own, 1 / 60);
      play(u, at);
      handOver(u);
      expect(u.failed).toBe(true);
      // Ten more steps each, then to the end.
      for (let i = 0; i < 10; i++) {
        tick(own, 1 / 60);
        tick(u.g, 1 / 60);
      }
      expect(furthest(places(u.g), places(own)), `handed over at ${at}`).toBeLessThan(1e-2);
      while (tick(own, 1 / 60));
      while (tick(u.g, 1 / 60));
      expect(furthest(places(u.g), places(own)), `settled after ${at}`).toBeLessThan(0.5);
    }
  });

  it('is worked out by the page itself where no worker can be made or the worker fails', () => {
    const g = buildGraph(answer(), 1000);
    expect(startUnfolding(g, null)).toBeNull();
    expect(
      startUnfolding(g, () => {
        throw new Error('no workers here');
      })
    ).toBeNull();
    // A worker that fails after some steps came: handed back at the step shown.
    const worker = { posted: null, terminated: false, postMessage(m) { this.posted = m; }, terminate() { this.terminated = true; } };
    let woke = 0;
    const u = startUnfolding(g, () => worker, () => (woke += 1));
    expect(worker.posted.count).toBe(50);
    const sent = [];
    unfold(worker.posted, 8, (m) => sent.push(m));
    worker.onmessage({ data: sent[0] });
    play(u, 5);
    const own = buildGraph(answer(), 1000);
    for (let i = 0; i < 5; i++) tick(own, 1 / 60);
    worker.onerror(new Event('error'));
    expect(u.failed && worker.terminated && woke === 2).toBe(true);
    tick(own, 1 / 60);
    tick(g, 1 / 60);
    expect(furthest(places(g), places(own))).toBeLessThan(1e-2);
  });
});

describe('the unfolding frame rate', () => {
  it.each([
    // last frame at, now, alone, drawn by a worker, wait (ms)
    [1000, 1010, true, false, 15],
    [1000, 1000, true, false, 25],
    // a frame that took longer than the hold asks at once
    [1000, 1030, true, false, 0],
    // someone at the map, or a loop that just woke: no hold
    [1000, 1010, false, false, 0],
    [0, 1010, true, false, 0],
    // a worker draws: held to the next display frame only
    [1000, 1002, true, true, 1000 / 60 - 6],
    [1000, 1010, true, true, 1000 / 60 - 14],
    [1000, 1014, true, true, 0],
    [1000, 1010, false, true, 0],
    [0, 1010, true, true, 0]
  ])('after a frame at %d, at %d, alone %s, drawn by a worker %s, waits %d ms', (lastAt, now, alone, offscreen, wait) => {
    expect(unfoldingWait(lastAt, now, alone, offscreen)).toBeCloseTo(wait, 9);
  });

  // The display frame the page's next frame lands on, for a last frame at
  // 1000 that took `cost` ms, with display frames every `vsync` ms from 1000.
  const landing = (cost, vsync, offscreen) => {
    const asked = 1000 + cost + unfoldingWait(1000, 1000 + cost, true, offscreen);
    return Math.ceil((asked - 1000) / vsync - 1e-9) * vsync;
  };

  it('asks for a display frame no sooner than the second after the last at 60 Hz', () => {
    const vsync = 1000 / 60;
    // Whatever the frame cost, the first display frame after the wait is two
    // display frames after the last one, or the first after the frame ended.
    for (const cost of [1, 5, 10, 16, 20, 30, 40]) {
      const shown = landing(cost, vsync, false);
      expect(shown).toBeGreaterThanOrEqual(Math.min(UNFOLDING_FRAME_MS, Math.ceil(cost / vsync) * vsync));
      expect(shown).toBeLessThanOrEqual(Math.max(2 * vsync, Math.ceil(cost / vsync) * vsync) + 1e-9);
    }
  });

  it('asks for every display frame at 60 Hz where a worker draws, and no more than 60 a second at 120 Hz', () => {
    // The page's own part of a frame takes a few ms: the next display frame.
    for (const cost of [0.5, 2, 5, 7, 12]) {
      expect(landing(cost, 1000 / 60, true)).toBeCloseTo(1000 / 60, 9);
      expect(landing(cost, 1000 / 120, true)).toBeGreaterThanOrEqual(1000 / 60 - 1e-9);
      expect(landing(cost, 1000 / 120, true)).toBeLessThan(1000 / 60 + 1000 / 120);
    }
  });

  it.each([
    // interval, the frame before done after (null: not held), counted
    [33.3, 10, 10],
    [33.3, 20, 20],
    [40, null, 40],
    [16.7, null, 16.7]
  ])('a frame %d ms after the last, the one before done after %s ms, counts as %d ms', (interval, heldAfter, time) => {
    expect(frameTimeOf(interval, heldAfter)).toBe(time);
  });
});
