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
      recency: Math.exp(-Math.max(0, nowS - lastSeen) / 86400 / 10),
      fresh: nowS - lastSeen < 43200,
      degree: 0,
      semDegree: 0,
      core: false,
      pos: Array.isArray(n.pos) && n.pos.length === 3 && n.pos.every((v) => typeof v === 'number') ? n.pos : null,
      x: 0, y: 0, z: 0, vx: 0, vy: 0, vz: 0, zF: 0,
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
  layout(nodes);
  const coreCount = nodes.filter((n) => n.core).length;
  return {
    nodes,
    links,
    sims,
    index,
    semanticReady: answer?.semantic?.ready === true,
    ringL: Math.max(220, Math.sqrt(coreCount + 1) * 26 + 140),
    alpha: 1,
    ticks: 0
  };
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

/** Barnes–Hut quadtree over x, y. */
// The repulsion's quadtree, in flat arrays kept between ticks: a tick then
// allocates nothing, which is what makes the first layout's thirty ticks
// cheap on a map of a few thousand pages. Cells are numbered; a cell's four
// children are consecutive, starting at `kids[c]` (-1: a leaf).
const MAX_DEPTH = 18;

function makeTree(capacity) {
  return {
    size: 0,
    x0: new Float64Array(capacity),
    y0: new Float64Array(capacity),
    side: new Float64Array(capacity),
    cx: new Float64Array(capacity),
    cy: new Float64Array(capacity),
    count: new Int32Array(capacity),
    body: new Int32Array(capacity),
    kids: new Int32Array(capacity),
    stack: new Int32Array(4 * MAX_DEPTH + 8)
  };
}

function newCell(t, x0, y0, side) {
  if (t.size === t.count.length) {
    const bigger = makeTree(t.count.length * 2);
    for (const k of ['x0', 'y0', 'side', 'cx', 'cy', 'count', 'body', 'kids']) bigger[k].set(t[k]);
    for (const k of ['x0', 'y0', 'side', 'cx', 'cy', 'count', 'body', 'kids']) t[k] = bigger[k];
  }
  const c = t.size++;
  t.x0[c] = x0;
  t.y0[c] = y0;
  t.side[c] = side;
  t.cx[c] = 0;
  t.cy[c] = 0;
  t.count[c] = 0;
  t.body[c] = -1;
  t.kids[c] = -1;
  return c;
}

function quadtree(g) {
  const nodes = g.nodes;
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const n of nodes) {
    minX = Math.min(minX, n.x);
    minY = Math.min(minY, n.y);
    maxX = Math.max(maxX, n.x);
    maxY = Math.max(maxY, n.y);
  }
  if (!g.tree) g.tree = makeTree(Math.max(64, nodes.length * 4));
  const t = g.tree;
  t.size = 0;
  newCell(t, minX, minY, Math.max(maxX - minX, maxY - minY, 1) + 1);
  for (let i = 0; i < nodes.length; i++) {
    const x = nodes[i].x, y = nodes[i].y;
    let c = 0;
    for (let depth = 0; ; depth++) {
      const n = t.count[c];
      t.cx[c] = (t.cx[c] * n + x) / (n + 1);
      t.cy[c] = (t.cy[c] * n + y) / (n + 1);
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
          const bx = nodes[b].x, by = nodes[b].y;
          const kb = k0 + ((bx >= x0 + half ? 1 : 0) | (by >= y0 + half ? 2 : 0));
          t.cx[kb] = bx;
          t.cy[kb] = by;
          t.count[kb] = 1;
          t.body[kb] = b;
        }
      }
      c = t.kids[c] + ((x >= t.x0[c] + half ? 1 : 0) | (y >= t.y0[c] + half ? 2 : 0));
    }
  }
  return t;
}

/** One step of the physics (dt in seconds, at most 0.05). Returns false once settled. */
export function tick(g, dt = 1 / 60) {
  if (g.alpha < 0.02) return false;
  dt = Math.min(0.05, dt);
  const a = g.alpha;
  const nodes = g.nodes;
  const t = quadtree(g);
  const { cx, cy, count, body, kids, side, stack } = t;
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i];
    let sp = 0;
    stack[sp++] = 0;
    while (sp > 0) {
      const c = stack[--sp];
      if (count[c] === 0 || body[c] === i) continue;
      let dx = n.x - cx[c];
      let dy = n.y - cy[c];
      let d2 = dx * dx + dy * dy;
      const k0 = kids[c];
      if (k0 >= 0 && side[c] * side[c] > 1.44 * d2) {
        stack[sp++] = k0;
        stack[sp++] = k0 + 1;
        stack[sp++] = k0 + 2;
        stack[sp++] = k0 + 3;
        continue;
      }
      if (d2 < 0.0001) {
        // Coincident positions: a fixed offset instead of an infinite push.
        dx = 0.08;
        dy = 0.06;
        d2 = dx * dx + dy * dy;
      }
      const d = Math.sqrt(d2);
      const f = (900 * a * count[c]) / Math.max(40, d2);
      n.vx += (dx / d) * f;
      n.vy += (dy / d) * f;
    }
  }
  const spring = (s, t, rest, k) => {
    const dx = t.x - s.x, dy = t.y - s.y, dz = t.z - s.z;
    const len = Math.sqrt(dx * dx + dy * dy + dz * dz) || 0.01;
    const f = ((len - rest) * k * a) / len;
    s.vx += dx * f; s.vy += dy * f; s.vz += dz * f;
    t.vx -= dx * f; t.vy -= dy * f; t.vz -= dz * f;
  };
  for (const l of g.links) spring(nodes[l.s], nodes[l.t], l.mutual ? 56 : 86, l.mutual ? 0.028 : 0.016);
  for (const e of g.sims) spring(nodes[e.s], nodes[e.t], e.mutual ? 62 : 84, 0.011 * e.w);
  const L = g.ringL;
  let largest = 0;
  for (const n of nodes) {
    n.rel += (n.relT - n.rel) * Math.min(1, 5 * dt);
    if (n.core) {
      n.vx -= n.x * 0.0045 * a;
      n.vy -= n.y * 0.0045 * a;
      const zt = n.zF * 0.9 * Math.sqrt(Math.max(0, (0.8 * L) ** 2 - n.x * n.x - n.y * n.y));
      n.vz += (zt - n.z) * 0.007 * Math.max(a, 0.1);
    } else {
      const gain = 0.0085 * Math.max(a, 0.12);
      n.vx += (Math.cos(n.targetAngle) * L * n.ringJitter - n.x) * gain;
      n.vy += (Math.sin(n.targetAngle) * L * n.ringJitter - n.y) * gain;
      n.vz += (n.zF * L - n.z) * 0.007 * Math.max(a, 0.1);
    }
    n.vx *= 0.6;
    n.vy *= 0.6;
    n.vz *= 0.6;
    n.x += n.vx;
    n.y += n.vy;
    n.z += n.vz;
    if (n.core) largest = Math.max(largest, Math.hypot(n.x, n.y));
  }
  g.ticks += 1;
  if (g.ticks % 30 === 0 && largest > 0) g.ringL = 0.65 * g.ringL + 0.35 * (1.05 * largest + 50);
  g.alpha *= 0.992;
  return true;
}

/** The camera that shows every node shown: {k, tx, ty}. */
export function fit(nodes, width, height) {
  if (!nodes.length) return { k: 1, tx: width / 2, ty: height / 2 };
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const n of nodes) {
    minX = Math.min(minX, n.x);
    maxX = Math.max(maxX, n.x);
    minY = Math.min(minY, n.y);
    maxY = Math.max(maxY, n.y);
  }
  const sx = Math.max(80, maxX - minX);
  const sy = Math.max(80, maxY - minY);
  const k = Math.min(2, (width - 70) / sx, (height - 90) / sy);
  return { k, tx: width / 2 - ((minX + maxX) / 2) * k, ty: height / 2 - ((minY + maxY) / 2) * k };
}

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
