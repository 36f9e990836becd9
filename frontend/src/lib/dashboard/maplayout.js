// The first layout of a graph just read, worked out off the page's thread.
//
// A map of a thousand pages takes some 490 steps of its physics to unfold,
// a couple of milliseconds each, and the page showed them as they were
// worked out, up to three a frame: the page's thread spent as long on them
// as on drawing. A worker runs the same steps from the same start as fast as
// it can and sends each step's places; the page's frames take them in time
// (the same 60 steps a second, see advance) and only draw, so what unfolds
// is what the page would have worked out itself, to float precision, and
// the last step is sent exactly. Anything that changes the physics while it
// unfolds (a drag, a click's shockwave, a lens, someone at the map, whose
// pages then wander) hands the layout back to the page at the step shown,
// with the velocities that step had, and the page goes on from there.
import { tick, simArrays } from './mapgraph.js';

// Steps sent in one message.
export const STEPS_PER_MESSAGE = 20;

/** What a worker needs of graph g to step it as tick would: plain arrays only. */
export function layoutInput(g) {
  const count = g.nodes.length;
  const f64 = () => new Float64Array(count);
  const input = {
    count, x: f64(), y: f64(), z: f64(), zF: f64(), targetAngle: f64(), ringJitter: f64(), omega: f64(),
    core: new Uint8Array(count),
    links: g.links.map((l) => [l.s, l.t, l.mutual ? 1 : 0]),
    sims: g.sims.map((e) => [e.s, e.t, e.w, e.mutual ? 1 : 0]),
    ringL: g.ringL, alpha: g.alpha, ticks: g.ticks
  };
  g.nodes.forEach((n, i) => {
    input.x[i] = n.x; input.y[i] = n.y; input.z[i] = n.z; input.zF[i] = n.zF;
    input.targetAngle[i] = n.targetAngle; input.ringJitter[i] = n.ringJitter; input.omega[i] = n.omega;
    input.core[i] = n.core ? 1 : 0;
  });
  return input;
}

/**
 * The worker's side: steps the graph of `input` until it settles, sending
 * `post(message, transfer)` every `per` steps: {from (the step count of the
 * first step in it), steps, places (Float32Array of x, y, z per node per
 * step), alpha and ringL (per step), done}; the last message also carries
 * `last`, the settled places in full precision.
 */
export function unfold(input, per, post) {
  const count = input.count;
  const nodes = [];
  for (let i = 0; i < count; i++) {
    nodes.push({
      x: input.x[i], y: input.y[i], z: input.z[i], zF: input.zF[i], core: input.core[i] === 1,
      targetAngle: input.targetAngle[i], ringJitter: input.ringJitter[i], omega: input.omega[i], rel: 0, relT: 0
    });
  }
  const g = {
    nodes,
    links: input.links.map(([s, t, m]) => ({ s, t, mutual: m === 1 })),
    sims: input.sims.map(([s, t, w, m]) => ({ s, t, w, mutual: m === 1 })),
    ringL: input.ringL, alpha: input.alpha, ticks: input.ticks, idle: false, lensOn: false, dragged: -1
  };
  for (;;) {
    const from = g.ticks + 1;
    const places = new Float32Array(per * count * 3);
    const alpha = new Float64Array(per);
    const ringL = new Float64Array(per);
    let steps = 0;
    let done = false;
    while (steps < per) {
      if (!tick(g, 1 / 60)) {
        done = true;
        break;
      }
      const o = steps * count * 3;
      for (let i = 0; i < count; i++) {
        const n = nodes[i];
        places[o + 3 * i] = n.x;
        places[o + 3 * i + 1] = n.y;
        places[o + 3 * i + 2] = n.z;
      }
      alpha[steps] = g.alpha;
      ringL[steps] = g.ringL;
      steps += 1;
    }
    const message = { from, steps, places, alpha, ringL, done };
    const transfer = [places.buffer, alpha.buffer, ringL.buffer];
    if (done) {
      const last = new Float64Array(count * 3);
      nodes.forEach((n, i) => {
        last[3 * i] = n.x;
        last[3 * i + 1] = n.y;
        last[3 * i + 2] = n.z;
      });
      message.last = last;
      message.alphaLast = g.alpha;
      message.ringLLast = g.ringL;
      message.ticksLast = g.ticks;
      transfer.push(last.buffer);
    }
    post(message, transfer);
    if (done) return;
  }
}

/** The page's side of an unfolding worked out elsewhere: the steps received so far. */
export function makeUnfolding(g) {
  return { g, start: g.ticks, batches: [], received: g.ticks, done: false, last: null, failed: false };
}

/** Takes one message of unfold into the unfolding `u`. */
export function receive(u, m) {
  if (m.steps > 0) u.batches.push(m);
  u.received = m.from + m.steps - 1;
  if (m.done) {
    u.done = true;
    u.last = { places: m.last, alpha: m.alphaLast, ringL: m.ringLLast, ticks: m.ticksLast };
  }
}

function batchOf(u, step) {
  for (const b of u.batches) if (step >= b.from && step < b.from + b.steps) return b;
  return null;
}

function placeAt(u, step) {
  const g = u.g;
  const count = g.nodes.length;
  const b = batchOf(u, step);
  const o = (step - b.from) * count * 3;
  const p = b.places;
  for (let i = 0; i < count; i++) {
    const n = g.nodes[i];
    n.x = p[o + 3 * i];
    n.y = p[o + 3 * i + 1];
    n.z = p[o + 3 * i + 2];
  }
  g.alpha = b.alpha[step - b.from];
  g.ringL = b.ringL[step - b.from];
  g.ticks = step;
}

function placeLast(u) {
  const g = u.g;
  const p = u.last.places;
  g.nodes.forEach((n, i) => {
    n.x = p[3 * i];
    n.y = p[3 * i + 1];
    n.z = p[3 * i + 2];
  });
  g.alpha = u.last.alpha;
  g.ringL = u.last.ringL;
  g.ticks = u.last.ticks;
}

/**
 * Shows up to `steps` more steps of the unfolding on its graph, as far as
 * they came. Returns {moving (false once the last step is shown), steps
 * (shown)}.
 */
export function play(u, steps) {
  const g = u.g;
  let run = 0;
  while (run < steps && g.ticks < u.received) {
    const step = g.ticks + 1;
    if (u.done && step === u.received) placeLast(u);
    else placeAt(u, step);
    run += 1;
  }
  // Steps it left behind are let go of.
  while (u.batches.length && u.batches[0].from + u.batches[0].steps - 1 < g.ticks - 1) u.batches.shift();
  return { moving: !(u.done && g.ticks >= u.received), steps: run };
}

/**
 * The steps of the unfolding for a frame drawn `dt` seconds after the one
 * before, counted as advance counts the page's own (`owed`: the part of a
 * step carried over): {moving, steps (shown), owed}.
 */
export function advancePlayed(u, dt, owed = 0) {
  const due = owed + dt * 60 + 1e-9;
  const steps = Math.min(3, Math.max(1, Math.floor(due)));
  const r = play(u, steps);
  return { moving: r.moving, steps: r.steps, owed: r.moving ? Math.min(1, Math.max(0, due - steps)) : 0 };
}

/**
 * Hands the layout back to the page at the step it shows: each page's
 * velocity is what moved it into that step, as tick keeps it.
 */
export function handOver(u) {
  const g = u.g;
  const count = g.nodes.length;
  const sim = simArrays(g);
  const step = g.ticks;
  if (step > u.start) {
    const prev = step - 1;
    const b = prev > u.start ? batchOf(u, prev) : null;
    for (let i = 0; i < count; i++) {
      const n = g.nodes[i];
      let px, py, pz;
      if (b) {
        const o = (prev - b.from) * count * 3;
        px = b.places[o + 3 * i];
        py = b.places[o + 3 * i + 1];
        pz = b.places[o + 3 * i + 2];
      } else {
        px = u.start0.x[i];
        py = u.start0.y[i];
        pz = u.start0.z[i];
      }
      sim.vx[i] = n.x - px;
      sim.vy[i] = n.y - py;
      sim.vz[i] = n.z - pz;
    }
  }
  u.batches = [];
  u.failed = true;
}

/**
 * Starts the unfolding of g in a worker made by `makeWorker` (none where
 * the page has no workers): the unfolding, or null when the page works it
 * out itself. `onStep` is called as steps come.
 */
export function startUnfolding(g, makeWorker, onStep = () => {}) {
  if (typeof makeWorker !== 'function') return null;
  let worker;
  try {
    worker = makeWorker();
  } catch {
    return null;
  }
  if (!worker) return null;
  const u = makeUnfolding(g);
  const input = layoutInput(g);
  u.start0 = { x: input.x, y: input.y, z: input.z };
  u.worker = worker;
  worker.onmessage = (e) => {
    if (u.failed) return;
    receive(u, e.data);
    if (u.done) stopWorker(u);
    onStep();
  };
  worker.onerror = () => {
    // The page works the rest out itself, from the step it shows.
    if (!u.failed) handOver(u);
    stopWorker(u);
    onStep();
  };
  try {
    worker.postMessage(input);
  } catch {
    stopWorker(u);
    return null;
  }
  return u;
}

/** Ends the unfolding's worker. */
export function stopWorker(u) {
  if (u?.worker) {
    u.worker.terminate?.();
    u.worker = null;
  }
}

// While the layout unfolds on its own and nobody is at the map, a frame is
// drawn every other display frame at most: drawing a thousand pages takes
// the page's thread most of a display frame, and the unfolding's steps
// follow the clock, so it unfolds as fast at half the rate while each frame
// left out leaves the page's thread free for the rest of the page.
export const UNFOLDING_FRAME_MS = 33;
// Where a worker draws the unfolding, the page's thread only sends it each
// frame's places and shows the finished picture: frames are asked one
// display frame apart at 60 Hz, and no more than 60 a second where display
// frames come faster or the page's frames are not tied to them; a frame
// asked while the worker still draws the one before is drawn as soon as it
// is free, so a picture takes as long as the worker's drawing of it and
// never waits for a second display frame.
export const OFFSCREEN_FRAME_MS = 1000 / 60;

/**
 * How long to wait before asking for the next frame (ms; 0: ask now), for a
 * last frame at `lastAt` (0: none since the loop slept) at `now`, while the
 * layout unfolds alone (`alone`), drawn by a worker or not (`offscreen`).
 * The frame asked for is the next display frame after the wait: at 60 Hz
 * the second one after the last frame (the first where a worker draws), at
 * faster rates one about UNFOLDING_FRAME_MS (OFFSCREEN_FRAME_MS) after it.
 */
export function unfoldingWait(lastAt, now, alone, offscreen = false) {
  if (!alone || !lastAt) return 0;
  if (offscreen) return Math.max(0, lastAt + OFFSCREEN_FRAME_MS - 4 - now);
  return Math.max(0, lastAt + UNFOLDING_FRAME_MS - 8 - now);
}

/**
 * A frame's time for telling slow frames from quick ones: the time since
 * the frame before (`interval`), or, for a frame held back on purpose, the
 * time the frame before took until the next was due (`heldAfter`, ms after
 * it; null when it was not held): holding a frame back makes no frame slow.
 */
export function frameTimeOf(interval, heldAfter) {
  return heldAfter === null ? interval : Math.min(interval, heldAfter);
}
