import { describe, it, expect } from 'vitest';
import { buildGraph } from './mapgraph.js';
import { mapFacts } from './mapfacts.js';

const NOW = 1_800_000_000;
const DAY = 86400;
const node = (slug, type, mentions, firstDaysAgo, lastHoursAgo = 48) => ({
  slug,
  title: slug[0].toUpperCase() + slug.slice(1),
  type,
  summary: '',
  mention_count: mentions,
  first_seen: NOW - firstDaysAgo * DAY,
  last_seen: NOW - lastHoursAgo * 3600
});

// Two linked groups (ada-bo-cy, dee-eve), a cluster of six tied by meaning,
// and a drifting page with no tie at all.
const answer = {
  nodes: [
    node('ada', 'person', 1200, 400, 2),
    node('bo', 'project', 9, 3),
    node('cy', 'topic', 3, 20),
    node('dee', 'tool', 4, 30, 5),
    node('eve', 'org', 2, 90),
    ...['s1', 's2', 's3', 's4', 's5', 's6'].map((s, i) => node(s, 'topic', 10 + i, 50)),
    node('lone', 'mystery', 99, 0)
  ],
  edges: [
    { source: 'ada', target: 'bo', mutual: true },
    { source: 'ada', target: 'cy', mutual: false },
    { source: 'dee', target: 'eve', mutual: true }
  ],
  // Indexes 5..10 are s1..s6: a chain of mutual threads, and one that is not.
  sim_edges: [[5, 6, 0.9, 1], [6, 7, 0.8, 1], [7, 8, 0.7, 1], [8, 9, 0.6, 1], [9, 10, 0.5, 1], [0, 4, 0.4, 0]],
  semantic: { ready: true }
};

describe('memory map facts', () => {
  it('says each true thing once, naming the page it is about, in the shuffled order', () => {
    const g = buildGraph(answer, NOW);
    // random() = 0.999…: every position keeps its place, so the order is the built one.
    const facts = mapFacts(g, NOW, () => 0.9999999);
    expect(facts).toEqual([
      { text: 'Ada sits at the center of it all · 2 ties', slug: 'ada' },
      { text: 'Most remembered person: Ada · 1,200 mentions', slug: 'ada' },
      { text: 'Most remembered project: Bo · 9 mentions', slug: 'bo' },
      { text: 'Most remembered topic: S6 · 15 mentions', slug: 's6' },
      { text: 'Most remembered tool: Dee · 4 mentions', slug: 'dee' },
      { text: '2 memories lit up in the last 12 hours', slug: null },
      { text: '2 new memories formed this week', slug: null },
      { text: '2 ties run both ways', slug: null },
      { text: '2 constellations of linked memories', slug: null },
      { text: '6 threads of meaning tie memories that never linked', slug: null },
      { text: 'A cluster of 6 memories gathers around S6', slug: 's6' },
      { text: 'Oldest memory: Ada · first seen 57w ago', slug: 'ada' },
      { text: '12 memories woven by 3 ties · 1 drifting in the dust', slug: null }
    ]);
    // random() = 0: each position swaps with the first, from the last one down.
    const rotated = mapFacts(g, NOW, () => 0).map((f) => f.text);
    const built = facts.map((f) => f.text);
    const expected = [...built];
    for (let i = expected.length - 1; i > 0; i--) [expected[i], expected[0]] = [expected[0], expected[i]];
    expect(rotated).toEqual(expected);
    expect(new Set(rotated)).toEqual(new Set(built));
  });

  it('leaves out what a small graph cannot say', () => {
    // One page, seen long ago, three mentions, no ties: only its age and the count.
    const g = buildGraph({ nodes: [node('solo', 'person', 3, 700)], edges: [], sim_edges: [] }, NOW);
    expect(mapFacts(g, NOW, () => 0.5)).toEqual([
      { text: 'Oldest memory: Solo · first seen 100w ago', slug: 'solo' },
      { text: '1 memories woven by 0 ties · 1 drifting in the dust', slug: null }
    ]);
    expect(mapFacts(buildGraph({ nodes: [] }, NOW), NOW)).toEqual([]);
  });
});
