// The rotating captions of the memory map: small true things about the
// user's graph, in a fresh random order for every load.
import { TYPES, ageText } from './mapgraph.js';

const fmt = (n) => n.toLocaleString();

// Groups of nodes joined by the given pairs (only nodes that are in a pair).
function groups(pairs) {
  const up = new Map();
  const find = (a) => {
    let r = a;
    while (up.get(r) !== r) r = up.get(r);
    while (a !== r) {
      const next = up.get(a);
      up.set(a, r);
      a = next;
    }
    return r;
  };
  for (const [a, b] of pairs) {
    if (!up.has(a)) up.set(a, a);
    if (!up.has(b)) up.set(b, b);
    const ra = find(a);
    const rb = find(b);
    if (ra !== rb) up.set(ra, rb);
  }
  const out = new Map();
  for (const a of up.keys()) {
    const r = find(a);
    if (!out.has(r)) out.set(r, []);
    out.get(r).push(a);
  }
  return [...out.values()];
}

const most = (nodes, better) => nodes.reduce((best, n) => (best === null || better(n, best) ? n : best), null);

/**
 * The facts of graph `g` as of `nowS` (Unix seconds), each `{text, slug}`
 * (`slug` names the node it speaks of, or is null), shuffled with `random`.
 */
export function mapFacts(g, nowS = Date.now() / 1000, random = Math.random) {
  const nodes = g?.nodes ?? [];
  const links = g?.links ?? [];
  const sims = g?.sims ?? [];
  const facts = [];
  const about = (text, n = null) => facts.push({ text, slug: n ? n.slug : null });

  const hub = most(nodes, (n, b) => n.degree > b.degree);
  if (hub && hub.degree > 0) about(`${hub.title} sits at the center of it all · ${fmt(hub.degree)} ties`, hub);
  for (const t of TYPES) {
    const top = most(
      nodes.filter((n) => n.type === t.type),
      (n, b) => n.mentions > b.mentions
    );
    if (top && top.mentions > 3) about(`Most remembered ${t.noun}: ${top.title} · ${fmt(top.mentions)} mentions`, top);
  }
  const fresh = nodes.filter((n) => n.fresh).length;
  if (fresh) about(`${fmt(fresh)} memories lit up in the last 12 hours`);
  const week = nodes.filter((n) => n.firstSeen > 0 && nowS - n.firstSeen <= 604800).length;
  if (week) about(`${fmt(week)} new memories formed this week`);
  const mutual = links.filter((l) => l.mutual).length;
  if (mutual) about(`${fmt(mutual)} ties run both ways`);
  const constellations = groups(links.map((l) => [l.s, l.t])).length;
  if (constellations > 1) about(`${fmt(constellations)} constellations of linked memories`);
  if (sims.length) {
    about(`${fmt(sims.length)} threads of meaning tie memories that never linked`);
    const clusters = groups(sims.filter((e) => e.mutual).map((e) => [e.s, e.t]))
      .filter((c) => c.length >= 6)
      .sort((a, b) => b.length - a.length)
      .slice(0, 3);
    for (const c of clusters) {
      const centre = most(
        c.map((i) => nodes[i]),
        (n, b) => n.mentions > b.mentions
      );
      about(`A cluster of ${fmt(c.length)} memories gathers around ${centre.title}`, centre);
    }
  }
  const oldest = most(
    nodes.filter((n) => n.firstSeen > 0),
    (n, b) => n.firstSeen < b.firstSeen
  );
  if (oldest) about(`Oldest memory: ${oldest.title} · first seen ${ageText(nowS - oldest.firstSeen)}`, oldest);
  const dust = nodes.filter((n) => !n.core).length;
  if (nodes.length) about(`${fmt(nodes.length)} memories woven by ${fmt(links.length)} ties · ${fmt(dust)} drifting in the dust`);

  for (let i = facts.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [facts[i], facts[j]] = [facts[j], facts[i]];
  }
  return facts;
}
