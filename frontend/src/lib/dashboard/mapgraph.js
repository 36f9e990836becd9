// The memory map's model: nodes and edges from the daemon's wiki graph, their
// first layout, the physics that settles them, and the camera's fit.

export const TYPES = Object.freeze([
  { type: 'person', color: '#ffb37a', legend: 'People', noun: 'person' },
  { type: 'project', color: '#5fd4c4', legend: 'Projects', noun: 'project' },
  { type: 'topic', color: '#b08df7', legend: 'Topics', noun: 'topic' },
  { type: 'tool', color: '#6db4f2', legend: 'Tools', noun: 'tool' },
  { type: 'org', color: '#f27d9d', legend: 'Orgs', noun: 'organization' }
]);
export const OTHER_COLOR = '#c9c9c9';
export const MIN_ZOOM_CAP = 0.3;
export const MAX_ZOOM = 6;

/**
 * Whether node n is shown in full under a type filter (a type or null), the
 * text hits (a Set of slugs or null) and a lens (anything but null when one
 * is on): of the type, and a hit or a page the lens ranks.
 */
export function passesFilter(n, typeFilter, hits, lens) {
  if (typeFilter && n.type !== typeFilter) return false;
  if (!hits) return true;
  return hits.has(n.slug) || (lens !== null && lens !== undefined && n.rel > 0.1);
}

export function colorOf(type) {
  return TYPES.find((t) => t.type === type)?.color ?? OTHER_COLOR;
}

function typeOrder(type) {
  const i = TYPES.findIndex((t) => t.type === type);
  return i < 0 ? TYPES.length : i;
}

/** Deterministic jitter per node index. */
export function h(a, b) {
  const v = Math.sin(a * 127.1 + b * 311.7) * 43758.5453;
  return v - Math.floor(v);
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** "12m ago", "5h ago", "3d ago", "2w ago". */
export function ageText(seconds) {
  const s = Math.max(0, seconds);
  if (s < 5400) return `${Math.max(1, Math.round(s / 60))}m ago`;
  if (s < 129600) return `${Math.round(s / 3600)}h ago`;
  if (s < 1814400) return `${Math.round(s / 86400)}d ago`;
  return `${Math.round(s / 604800)}w ago`;
}

/**
 * The graph of a `memory_wiki_graph` answer with its first layout.
 * `nowS`: the current time in Unix seconds.
 */
export function buildGraph(answer, nowS = Date.now() / 1000) {
  const raw = (Array.isArray(answer?.nodes) ? answer.nodes : []).filter((n) => n && typeof n.slug === 'string');
  const index = new Map(raw.map((n, i) => [n.slug, i]));
  const biggest = raw.reduce((m, n) => Math.max(m, Number(n.mention_count) || 0), 0);
  const nodes = raw.map((n, i) => {
    const mentions = Number(n.mention_count) || 0;
    const lastSeen = Number(n.last_seen) || 0;
    return {
      i,
      slug: n.slug,
      title: String(n.title ?? n.slug),
      type: String(n.type ?? ''),
      summary: String(n.summary ?? ''),
      mentions,
      firstSeen: Number(n.first_seen) || 0,
      lastSeen,
      r: 4.2 + 17 * Math.pow(Math.max(1, mentions) / Math.max(1, biggest), 0.4),
      recency: 0,
      fresh: false,
      degree: 0,
      semDegree: 0,
      core: false,
      anchor: false,
      pos: Array.isArray(n.pos) && n.pos.length === 3 && n.pos.every((v) => typeof v === 'number') ? n.pos : null,
      x: 0, y: 0, z: 0, zF: 0,
      rel: 0, relT: 0,
      targetAngle: 0, ringJitter: 1, omega: 0
    };
  });
  const links = [];
  for (const e of Array.isArray(answer?.edges) ? answer.edges : []) {
    const a = index.get(e?.source);
    const b = index.get(e?.target);
    if (a === undefined || b === undefined || a === b) continue;
    const [s, t] = [nodes[a], nodes[b]];
    s.degree += 1;
    t.degree += 1;
    links.push({ s: a, t: b, mutual: e.mutual === true, color: colorOf(t.mentions > s.mentions ? t.type : s.type) });
  }
  const simRaw = (Array.isArray(answer?.sim_edges) ? answer.sim_edges : []).filter(
    (e) => Array.isArray(e) && nodes[e[0]] && nodes[e[1]] && e[0] !== e[1] && typeof e[2] === 'number'
  );
  const scores = simRaw.map((e) => e[2]);
  const lo = scores.length ? Math.min(...scores) : 0;
  const hi = scores.length ? Math.max(...scores) : 0;
  const sims = simRaw.map((e) => {
    nodes[e[0]].semDegree += 1;
    nodes[e[1]].semDegree += 1;
    return { s: e[0], t: e[1], w: 0.15 + (0.85 * (e[2] - lo)) / Math.max(0.05, hi - lo), mutual: e[3] === 1 || e[3] === true };
  });
  for (const n of nodes) n.core = n.degree > 0 || n.semDegree > 0;
  // The most mentioned linked pages hold the map together: they keep their
  // names on it.
  for (const n of nodes.filter((m) => m.degree > 0).sort((a, b) => b.mentions - a.mentions).slice(0, 8)) n.anchor = true;
  layout(nodes);
  const coreCount = nodes.filter((n) => n.core).length;
  const g = {
    nodes,
    links,
    sims,
    index,
    semanticReady: answer?.semantic?.ready === true,
    ringL: Math.max(220, Math.sqrt(coreCount + 1) * 26 + 140),
    alpha: 1,
    ticks: 0,
    settling: SETTLE_TICKS
  };
  age(g, nowS);
  return g;
}

function layout(nodes) {
  const n = nodes.length;
  const o = Math.max(200, Math.sqrt(n) * 19);
  nodes.forEach((node, i) => {
    if (node.pos) {
      node.x = node.pos[0] * o + (h(i, 23) - 0.5) * 14;
      node.y = node.pos[1] * o + (h(i, 29) - 0.5) * 14;
      node.z = node.pos[2] * o * 0.6;
      node.zF = clamp(node.pos[2] * 1.4, -1, 1);
    } else {
      const angle = i * 2.39996;
      const radius = 26 * Math.sqrt(i + 1);
      node.x = Math.cos(angle) * radius;
      node.y = Math.sin(angle) * radius;
      node.z = (h(i, 3) - 0.5) * 40;
      node.zF = 2 * (h(i, 3) - 0.5);
    }
  });
  const dust = nodes
    .filter((d) => !d.core)
    .sort((a, b) => typeOrder(a.type) - typeOrder(b.type) || b.mentions - a.mentions);
  const groupSize = new Map();
  for (const d of dust) groupSize.set(d.type, (groupSize.get(d.type) ?? 0) + 1);
  const seenInGroup = new Map();
  dust.forEach((d, idx) => {
    const g = groupSize.get(d.type);
    const p = seenInGroup.get(d.type) ?? 0;
    seenInGroup.set(d.type, p + 1);
    const q = p / Math.max(1, g - 1);
    d.targetAngle = (idx / dust.length) * 2 * Math.PI - Math.PI / 2 + (h(idx, 7) - 0.5) * 0.22;
    d.ringJitter = (0.72 + 0.45 * Math.pow(q, 0.6)) * (0.88 + 0.28 * h(idx, 11));
    d.omega = (0.02 + 0.025 * h(idx, 7)) / Math.max(0.5, d.ringJitter);
    const zAbs = Math.sqrt(Math.max(0, 1.15 * 1.15 - d.ringJitter * d.ringJitter)) * (0.75 + 0.5 * h(idx, 19));
    d.zF = h(idx, 13) < 0.5 ? -zAbs : zAbs;
  });
}

// The repulsion's Barnes–Hut quadtree over x, y, in flat arrays kept
// between ticks so that a tick allocates nothing. Cells are numbered as
// they are made; a cell's four children are consecutive, starting at
// `kids[c]` (-1: a leaf). Sums of positions are kept while bodies go in and
// turned into centres of mass once, when the tree is laid out for walking.
const MAX_DEPTH = 18;
const CELL_ARRAYS = ['x0', 'y0', 'side', 'sx', 'sy', 'count', 'body', 'kids'];

function makeTree(capacity) {
  return {
    size: 0,
    x0: new Float64Array(capacity),
    y0: new Float64Array(capacity),
    side: new Float64Array(capacity),
    sx: new Float64Array(capacity),
    sy: new Float64Array(capacity),
    count: new Int32Array(capacity),
    body: new Int32Array(capacity),
    kids: new Int32Array(capacity),
    walk: makeWalk(capacity)
  };
}

// The tree's non-empty cells in depth-first order, each with the cell that
// follows its whole subtree (`skip`): a walk is then one forward pass with
// no stack, going to the next cell to open one and to `skip` to pass it.
// `open` is the squared distance under which a cell is opened (side² / 1.44;
// -1 for a leaf, which is never opened).
function makeWalk(capacity) {
  return {
    size: 0,
    cx: new Float64Array(capacity),
    cy: new Float64Array(capacity),
    open: new Float64Array(capacity),
    mass: new Float64Array(capacity),
    body: new Int32Array(capacity),
    skip: new Int32Array(capacity)
  };
}

function newCell(t, x0, y0, side) {
  if (t.size === t.count.length) {
    const bigger = makeTree(t.count.length * 2);
    for (const k of CELL_ARRAYS) bigger[k].set(t[k]);
    for (const k of CELL_ARRAYS) t[k] = bigger[k];
    t.walk = bigger.walk;
  }
  const c = t.size++;
  t.x0[c] = x0;
  t.y0[c] = y0;
  t.side[c] = side;
  t.sx[c] = 0;
  t.sy[c] = 0;
  t.count[c] = 0;
  t.body[c] = -1;
  t.kids[c] = -1;
  return c;
}

function layOut(t, c, w) {
  const i = w.size++;
  const m = t.count[c];
  w.cx[i] = t.sx[c] / m;
  w.cy[i] = t.sy[c] / m;
  w.mass[i] = m;
  const k0 = t.kids[c];
  w.body[i] = k0 < 0 ? t.body[c] : -1;
  w.open[i] = k0 < 0 ? -1 : (t.side[c] * t.side[c]) / 1.44;
  if (k0 >= 0) for (let q = k0; q < k0 + 4; q++) if (t.count[q] > 0) layOut(t, q, w);
  w.skip[i] = w.size;
}

function quadtree(g, xs, ys) {
  const count = xs.length;
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (let i = 0; i < count; i++) {
    const x = xs[i], y = ys[i];
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  if (!g.tree) g.tree = makeTree(Math.max(64, count * 4));
  const t = g.tree;
  t.size = 0;
  newCell(t, minX, minY, Math.max(maxX - minX, maxY - minY, 1) + 1);
  for (let i = 0; i < count; i++) {
    const x = xs[i], y = ys[i];
    let c = 0;
    for (let depth = 0; ; depth++) {
      const n = t.count[c];
      t.sx[c] += x;
      t.sy[c] += y;
      t.count[c] = n + 1;
      if (n === 0) {
        t.body[c] = i;
        break;
      }
      // Deeper coincident bodies are dropped.
      if (depth >= MAX_DEPTH) break;
      const half = t.side[c] / 2;
      if (t.kids[c] < 0) {
        const x0 = t.x0[c], y0 = t.y0[c];
        const k0 = newCell(t, x0, y0, half);
        newCell(t, x0 + half, y0, half);
        newCell(t, x0, y0 + half, half);
        newCell(t, x0 + half, y0 + half, half);
        t.kids[c] = k0;
        const b = t.body[c];
        if (b >= 0) {
          // The cell's one body moves down into its (empty) quarter.
          t.body[c] = -1;
          const bx = xs[b], by = ys[b];
          const kb = k0 + ((bx >= x0 + half ? 1 : 0) | (by >= y0 + half ? 2 : 0));
          t.sx[kb] = bx;
          t.sy[kb] = by;
          t.count[kb] = 1;
          t.body[kb] = b;
        }
      }
      c = t.kids[c] + ((x >= t.x0[c] + half ? 1 : 0) | (y >= t.y0[c] + half ? 2 : 0));
    }
  }
  t.walk.size = 0;
  if (count > 0) layOut(t, 0, t.walk);
  return t.walk;
}

// Positions and velocities in flat arrays for the length of a tick: the
// repulsion reads them tens of thousands of times, and the node records
// stay the one place the page reads and a drag writes. The velocities carry
// over from one tick to the next.
export function simArrays(g) {
  const n = g.nodes.length;
  if (!g.sim || g.sim.x.length !== n) {
    g.sim = {
      x: new Float64Array(n), y: new Float64Array(n), z: new Float64Array(n),
      vx: new Float64Array(n), vy: new Float64Array(n), vz: new Float64Array(n)
    };
  }
  return g.sim;
}

// Links and threads as one list of springs: ends, rest length and stiffness.
function springsOf(g) {
  if (g.springs) return g.springs;
  const count = g.links.length + g.sims.length;
  const sp = { s: new Int32Array(count), t: new Int32Array(count), rest: new Float64Array(count), k: new Float64Array(count) };
  let j = 0;
  for (const l of g.links) {
    sp.s[j] = l.s; sp.t[j] = l.t; sp.rest[j] = l.mutual ? 56 : 86; sp.k[j] = l.mutual ? 0.028 : 0.016;
    j++;
  }
  for (const e of g.sims) {
    sp.s[j] = e.s; sp.t[j] = e.t; sp.rest[j] = e.mutual ? 62 : 84; sp.k[j] = 0.011 * e.w;
    j++;
  }
  g.springs = sp;
  return sp;
}

/**
 * One step of the physics (dt in seconds, at most 0.05; t: the time in
 * seconds, for the pages' wandering). Read from the graph: `idle` (idle
 * motion: the dust turns about its ring, every page wanders a little and
 * the layout never settles), `lensOn` (a semantic lens is active: the lens
 * factor eases in, drawing the relevant pages inwards and the others out)
 * and `dragged` (the index of the page the pointer holds, or -1: it stays
 * where the pointer puts it). Returns false once settled.
 */
export function tick(g, dt = 1 / 60, t = 0) {
  const idle = g.idle === true;
  if (!idle && g.alpha < 0.02) return false;
  if (idle) g.alpha = Math.max(g.alpha, 0.035);
  dt = Math.min(0.05, dt);
  const lensGoal = g.lensOn ? 1 : 0;
  g.lambda = (g.lambda ?? 0) + (lensGoal - (g.lambda ?? 0)) * Math.min(1, 3 * dt);
  if (g.lambda < 0.002) g.lambda = 0;
  const lam = g.lambda;
  const held = g.dragged ?? -1;
  const a = g.alpha;
  const nodes = g.nodes;
  const count = nodes.length;
  const { x, y, z, vx, vy, vz } = simArrays(g);
  for (let i = 0; i < count; i++) {
    const n = nodes[i];
    x[i] = n.x;
    y[i] = n.y;
    z[i] = n.z;
  }
  const w = quadtree(g, x, y);
  const { cx, cy, open, mass, body, skip } = w;
  const cells = w.size;
  const push = 900 * a;
  for (let i = 0; i < count; i++) {
    const xi = x[i], yi = y[i];
    let fx = 0, fy = 0;
    let c = 0;
    while (c < cells) {
      if (body[c] === i) {
        c = skip[c];
        continue;
      }
      let dx = xi - cx[c];
      let dy = yi - cy[c];
      let d2 = dx * dx + dy * dy;
      if (d2 < open[c]) {
        c += 1;
        continue;
      }
      if (d2 < 0.0001) {
        // Coincident positions: a fixed offset instead of an infinite push.
        dx = 0.08;
        dy = 0.06;
        d2 = dx * dx + dy * dy;
      }
      const f = (push * mass[c]) / (Math.max(40, d2) * Math.sqrt(d2));
      fx += dx * f;
      fy += dy * f;
      c = skip[c];
    }
    vx[i] += fx;
    vy[i] += fy;
  }
  const sp = springsOf(g);
  for (let j = 0; j < sp.s.length; j++) {
    const s = sp.s[j], e = sp.t[j];
    const dx = x[e] - x[s], dy = y[e] - y[s], dz = z[e] - z[s];
    const len = Math.sqrt(dx * dx + dy * dy + dz * dz) || 0.01;
    const f = ((len - sp.rest[j]) * sp.k[j] * a) / len;
    vx[s] += dx * f; vy[s] += dy * f; vz[s] += dz * f;
    vx[e] -= dx * f; vy[e] -= dy * f; vz[e] -= dz * f;
  }
  const L = g.ringL;
  const inner = 0.8 * L * (0.8 * L);
  const ease = Math.min(1, 5 * dt);
  // The lens takes over from the pulls that shape the map without it.
  const free = 1 - lam;
  const zGain = 0.007 * Math.max(a, 0.1) * free;
  const ringGain = 0.0085 * Math.max(a, 0.12) * free;
  const lensGain = 0.02 * Math.max(a, 0.12) * lam;
  let largest2 = 0;
  for (let i = 0; i < count; i++) {
    const n = nodes[i];
    n.rel += (n.relT - n.rel) * ease;
    const xi = x[i], yi = y[i];
    if (lam > 0) {
      // Towards the ring of its relevance: the best matches near the centre.
      const r = Math.sqrt(xi * xi + yi * yi) || 0.01;
      const pull = (0.95 * L * (1 - 0.94 * Math.pow(n.rel, 0.8)) / r - 1) * lensGain;
      vx[i] += xi * pull;
      vy[i] += yi * pull;
    }
    if (n.core) {
      vx[i] -= xi * 0.0045 * a * free;
      vy[i] -= yi * 0.0045 * a * free;
      const zt = n.zF * 0.9 * Math.sqrt(Math.max(0, inner - xi * xi - yi * yi));
      vz[i] += (zt - z[i]) * zGain;
    } else {
      if (idle) n.targetAngle += n.omega * dt;
      vx[i] += (Math.cos(n.targetAngle) * L * n.ringJitter - xi) * ringGain;
      vy[i] += (Math.sin(n.targetAngle) * L * n.ringJitter - yi) * ringGain;
      vz[i] += (n.zF * L - z[i]) * zGain;
    }
    if (idle) {
      vx[i] += 0.015 * Math.sin(t * 0.9 + i * 1.93);
      vy[i] += 0.015 * Math.cos(t * 0.8 + i * 2.41);
    }
    if (i === held) {
      vx[i] = vy[i] = vz[i] = 0;
    } else {
      vx[i] *= 0.82;
      vy[i] *= 0.82;
      vz[i] *= 0.82;
      n.x = xi + vx[i];
      n.y = yi + vy[i];
      n.z = z[i] + vz[i];
    }
    if (n.core) largest2 = Math.max(largest2, n.x * n.x + n.y * n.y);
  }
  g.ticks += 1;
  if (g.ticks % 30 === 0 && lam < 0.5 && largest2 > 0) g.ringL = 0.65 * g.ringL + 0.35 * (1.05 * Math.sqrt(largest2) + 50);
  g.alpha *= 0.992;
  return true;
}

/**
 * The layout's steps for a frame drawn `dt` seconds after the one before
 * (`owed`: the part of a step carried over from that frame). The layout
 * runs 60 steps a second of time however often frames come, so a machine
 * that draws 25 frames a second shows the same unfolding in the same time
 * as one that draws 60, in fewer frames: each frame is most of the cost,
 * its steps little of it. At least one step a frame, at most three (a
 * frame after a long pause does not catch up). Returns {moving (false
 * once settled), steps (run), owed}.
 */
export function advance(g, dt, owed = 0, t = 0) {
  // A hair added, so that frame times summing to whole steps give them.
  const due = owed + dt * 60 + 1e-9;
  const steps = Math.min(3, Math.max(1, Math.floor(due)));
  let moving = true;
  let run = 0;
  while (run < steps && moving) {
    moving = tick(g, 1 / 60, t);
    if (moving) run += 1;
  }
  return { moving, steps: run, owed: moving ? Math.min(1, Math.max(0, due - steps)) : 0 };
}

// The first layout's steps, run before the map has moved on its own.
export const SETTLE_TICKS = 30;

/**
 * Runs the first layout's steps still to run (`g.settling` of them, 1/60 s
 * each), at least one and then as many as fit in `budgetMs`, so that a
 * frame that draws a graph just read does not wait for all of them: the map
 * unfolds over its first frames instead. Returns how many are left.
 */
export function settle(g, budgetMs, now = () => performance.now()) {
  const until = now() + budgetMs;
  do {
    tick(g, 1 / 60);
    g.settling -= 1;
  } while (g.settling > 0 && now() < until);
  return g.settling;
}

/**
 * The camera that shows every node shown: {k, tx, ty}. `at`: the nodes'
 * projected places (from `project`), when the view is turned in 3D.
 */
/**
 * The pages the camera fits: every page, or, once a lens of at least three
 * pages (ranked over 0.6) has gathered them (its factor past a half), the
 * pages that match it by 0.3 or more.
 */
export function framedNodes(g) {
  if ((g.lambda ?? 0) <= 0.5) return g.nodes;
  let lensPages = 0;
  for (const n of g.nodes) if (n.relT > 0.6) lensPages += 1;
  return lensPages < 3 ? g.nodes : g.nodes.filter((n) => n.rel >= 0.3);
}

export function fit(nodes, width, height, at = null) {
  if (!nodes.length) return { k: 1, tx: width / 2, ty: height / 2 };
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const n of nodes) {
    const x = at ? at.x[n.i] : n.x;
    const y = at ? at.y[n.i] : n.y;
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }
  const sx = Math.max(80, maxX - minX);
  const sy = Math.max(80, maxY - minY);
  const k = Math.min(2, (width - 70) / sx, (height - 90) / sy);
  return { k, tx: width / 2 - ((minX + maxX) / 2) * k, ty: height / 2 - ((minY + maxY) / 2) * k };
}

// The 3D view: the map turns about its vertical axis (`yaw`) and tilts
// about its horizontal one (`pitch`); `b` blends from the flat map (0) to
// the full perspective (1).
export const FLAT_VIEW = Object.freeze({ yaw: 0, pitch: 0.35, b: 0 });
export const AUTO_YAW_PER_S = 0.05;
export const PITCH_LIMIT = 1.2;

/**
 * Every node's place in the (possibly turned) view, in world units before
 * the camera's zoom and pan: {x, y, pers (perspective scale), u (depth)},
 * in arrays by node index, kept on the graph between frames.
 */
/** One world point (x, y, z) in the view as project turns it: {x, y, pers}. */
export function projectPoint(g, view, k, fitZoom, x, y, z) {
  const b = view.b;
  if (b <= 0) return { x, y, pers: 1 };
  const ratio = Math.max(0.35, k / fitZoom);
  const f = g.ringL * clamp(2.9 / Math.min(2.6, ratio), 1.25, 4);
  const cy = Math.cos(view.yaw), sy = Math.sin(view.yaw), cp = Math.cos(view.pitch), sp = Math.sin(view.pitch);
  const x1 = x * cy - z * sy;
  const z1 = x * sy + z * cy;
  const y1 = y * cp - z1 * sp;
  const u = y * sp + z1 * cp;
  const d = f / Math.max(0.25 * f, f + u);
  return { x: x + (x1 * d - x) * b, y: y + (y1 * d - y) * b, pers: 1 + (d - 1) * b };
}

export function project(g, view, k, fitZoom) {
  const count = g.nodes.length;
  if (!g.projected || g.projected.x.length !== count) {
    g.projected = { x: new Float64Array(count), y: new Float64Array(count), pers: new Float64Array(count), u: new Float64Array(count) };
  }
  const P = g.projected;
  const b = view.b;
  if (b <= 0) {
    for (let i = 0; i < count; i++) {
      const n = g.nodes[i];
      P.x[i] = n.x;
      P.y[i] = n.y;
      P.pers[i] = 1;
      P.u[i] = 0;
    }
    return P;
  }
  const ratio = Math.max(0.35, k / fitZoom);
  const f = g.ringL * clamp(2.9 / Math.min(2.6, ratio), 1.25, 4);
  const cy = Math.cos(view.yaw), sy = Math.sin(view.yaw), cp = Math.cos(view.pitch), sp = Math.sin(view.pitch);
  for (let i = 0; i < count; i++) {
    const n = g.nodes[i];
    const x1 = n.x * cy - n.z * sy;
    const z1 = n.x * sy + n.z * cy;
    const y1 = n.y * cp - z1 * sp;
    const u = n.y * sp + z1 * cp;
    const d = f / Math.max(0.25 * f, f + u);
    P.x[i] = n.x + (x1 * d - n.x) * b;
    P.y[i] = n.y + (y1 * d - n.y) * b;
    P.pers[i] = 1 + (d - 1) * b;
    P.u[i] = u;
  }
  return P;
}

/** The 3D blend and the turn after `dt` seconds: {yaw, pitch, b}. */
export function turnView(view, { on, dt, reduced = false, rotating = false }) {
  const target = on ? 1 : 0;
  let b = view.b + (target - view.b) * Math.min(1, 4 * dt);
  if (Math.abs(target - b) < 0.002) b = target;
  const yaw = on && !reduced && !rotating ? view.yaw + AUTO_YAW_PER_S * dt : view.yaw;
  return { yaw, pitch: view.pitch, b };
}

/** A rotation drag of (dx, dy) pixels: 0.005 rad of yaw and 0.004 of pitch per pixel. */
export function dragView(view, dx, dy) {
  return { ...view, yaw: view.yaw + 0.005 * dx, pitch: clamp(view.pitch + 0.004 * dy, -PITCH_LIMIT, PITCH_LIMIT) };
}

/**
 * The low-power switch: the frame time smoothed (0.92 old + 0.08 new);
 * more than 40 smoothed frames in a row above 26 ms turn it on, more than
 * 240 below 18 ms turn it off. `s`: {smooth, slow, quick, on}.
 */
export function frameTimed(s, ms) {
  const smooth = s.smooth === null ? ms : 0.92 * s.smooth + 0.08 * ms;
  // A frame between the two bounds counts for neither side and resets neither.
  const slow = smooth > 26 ? s.slow + 1 : smooth < 18 ? 0 : s.slow;
  const quick = smooth < 18 ? s.quick + 1 : smooth > 26 ? 0 : s.quick;
  let on = s.on;
  if (!on && slow > 40) on = true;
  else if (on && quick > 240) on = false;
  return { smooth, slow, quick, on };
}
export const FRAME_TIMER = Object.freeze({ smooth: null, slow: 0, quick: 0, on: false });

export function zoomLimits(fitZoom) {
  return [Math.min(MIN_ZOOM_CAP, 0.5 * fitZoom), MAX_ZOOM];
}

/** Zooms by `factor` about the screen point (px, py), within the limits. */
export function zoomAbout(cam, factor, px, py, fitZoom) {
  const [lo, hi] = zoomLimits(fitZoom);
  const k = clamp(cam.k * factor, lo, hi);
  const s = k / cam.k;
  return { k, tx: px - (px - cam.tx) * s, ty: py - (py - cam.ty) * s };
}

/** Nodes that match a text search (title and slug). */
export function textHits(nodes, text) {
  const q = String(text ?? '').trim().toLowerCase();
  if (q === '') return null;
  return new Set(nodes.filter((n) => `${n.title} ${n.slug}`.toLowerCase().includes(q)).map((n) => n.slug));
}

/** Normalised relevance of semantic hits ([slug, score], best first), kept when > 0. */
export function lensScores(hits) {
  if (!Array.isArray(hits) || hits.length === 0) return new Map();
  const top = hits[0][1];
  const ref = hits[Math.floor(0.6 * hits.length)][1];
  const span = Math.max(0.04, top - ref);
  const out = new Map();
  for (const [slug, score] of hits) {
    const v = Math.pow(clamp((score - ref) / span, 0, 1), 1.7);
    if (v > 0) out.set(slug, v);
  }
  return out;
}

/** The caption under the controls. */
export function caption(g) {
  const base = `${g.nodes.length.toLocaleString()} memories · ${g.links.length.toLocaleString()} ties`;
  return g.sims.length ? `${base} · ${g.sims.length.toLocaleString()} threads` : base;
}

/** Linked pages (most mentioned first) and related ones that are not linked (strongest first), six each. */
export function neighbours(g, i) {
  const linked = new Set();
  for (const l of g.links) {
    if (l.s === i) linked.add(l.t);
    if (l.t === i) linked.add(l.s);
  }
  const related = [];
  for (const e of [...g.sims].sort((a, b) => b.w - a.w)) {
    const other = e.s === i ? e.t : e.t === i ? e.s : -1;
    if (other >= 0 && !linked.has(other) && !related.includes(other)) related.push(other);
  }
  return {
    linked: [...linked].map((k) => g.nodes[k]).sort((a, b) => b.mentions - a.mentions).slice(0, 6),
    related: related.slice(0, 6).map((k) => g.nodes[k])
  };
}

/** A summary with its [[links]] reduced to their labels. */
export function plainSummary(text) {
  return String(text ?? '').replace(/\[\[([^\]|]*?)(?:\|([^\]]*?))?\]\]/g, (_m, t, l) => (l ?? t).trim());
}

/**
 * Whether two `memory_wiki_graph` answers hold the same graph: every field
 * alike but the time the answer was made (`generated_at`).
 */
export function sameAnswer(a, b) {
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  keys.delete('generated_at');
  for (const k of keys) if (!sameJson(a[k], b[k])) return false;
  return true;
}

function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.hasOwn(b, k) || !sameJson(a[k], b[k])) return false;
  return true;
}

/** Recency and freshness of every node as of `nowS` (Unix seconds). */
export function age(g, nowS = Date.now() / 1000) {
  g.agedAt = nowS;
  for (const n of g.nodes) {
    n.recency = Math.exp(-Math.max(0, nowS - n.lastSeen) / 86400 / 10);
    n.fresh = nowS - n.lastSeen < 43200;
  }
}

/** The daemon's reason why semantic search is off for good in this run, or ''. */
export function semanticOffDetail(answer) {
  const s = answer?.semantic;
  if (!s || s.ready === true || typeof s.off_reason !== 'string') return '';
  const why = s.off_reason.replace(/\s+/g, ' ').trim();
  return why.length > 600 ? why.slice(0, 599) + '…' : why;
}

/**
 * What the map says when semantic search is off for good in this run (the
 * embedding model could not be loaded), in words; the daemon's reason is
 * the detail behind it (`semanticOffDetail`). Empty while it is on or still
 * loading.
 */
export function semanticOffText(answer) {
  if (semanticOffDetail(answer) === '') return '';
  return 'Search by meaning is off: Tarnwick could not load the model it needs. Search by words still works; restarting Tarnwick tries again.';
}
