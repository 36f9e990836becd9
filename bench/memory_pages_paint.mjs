// Helper of memory_pages_paint.sh: the page's half of the memory pages' first
// paint. For each page, the time from the request to show it (the
// open-settings event the desktop program sends) to the first frame drawn
// with the page's data, in headless chromium against the stand-in host,
// which answers at once with the real daemon's answers on the benchmark's
// store (the file memory_pages_bench wrote). The daemon's half comes on top.
import { readFileSync } from 'node:fs';
import { startBrowser, openPage } from '../frontend/tests/browser.js';
import { standinMemory } from '../frontend/tests/standin_memory.js';

const answers = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const ROUNDS = Number(process.env.ROUNDS || 15);
// Each page and what shows its data is drawn: a text, or an element present
// with a loading text gone (the memory map draws over the content area).
const PAGES = [
  ['home', { text: 'Follow up on item' }],
  ['timeline', { text: 'Yesterday' }],
  ['wiki', { text: 'Topic 49' }],
  ['writingstyle', { text: 'Add a rule, or let Tarnwick learn from your edits.' }],
  ['memorymap', { root: '.map-area', selector: 'canvas', gone: 'surfacing your memories' }],
  ['identity', { selector: 'textarea[aria-label="Identity profile"]', gone: 'Loading…' }]
];

const mem = {
  usage: answers.get_usage_stats,
  places: answers.memory_stats_places,
  report: answers.memory_time_report,
  loops: answers.loops_list.loops,
  timeline: answers.memory_timeline,
  identity: answers.memory_identity,
  wikiPages: answers.memory_wiki_list,
  styleRules: answers.personalization_read.rules,
  graph: answers.memory_wiki_graph
};

const b = await startBrowser();
try {
  const { page } = await openPage(b, '/settings', { daemon: { pendingPage: 'privacy', mem }, more: standinMemory });
  await page.getByText('Capture', { exact: true }).first().waitFor();
  console.log(`page half of first paint, ${ROUNDS} rounds (median / p95 / worst, ms)`);
  const only = process.env.PAGES ? process.env.PAGES.split(',') : null;
  for (const [id, want] of PAGES.filter(([id]) => !only || only.includes(id))) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'privacy' }));
      await page.getByText('Capture', { exact: true }).first().waitFor();
      const ms = await page.evaluate(
        ([pageId, w]) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            window.__TARNWICK__.emit('tarnwick:open-settings', { page: pageId });
            const drawn = () => {
              const main = document.querySelector(w.root ?? 'main.content');
              if (!main) return false;
              if (w.text) return main.innerText.includes(w.text);
              return main.querySelector(w.selector) !== null && !main.innerText.includes(w.gone);
            };
            const tick = () => {
              if (drawn()) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(tick);
            };
            tick();
          }),
        [id, want]
      );
      times.push(ms);
    }
    times.sort((a, c) => a - c);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    console.log(`  ${id.padEnd(13)} ${at(0.5).toFixed(1).padStart(7)} ${at(0.95).toFixed(1).padStart(7)} ${times.at(-1).toFixed(1).padStart(7)}`);
  }
} finally {
  await b.close();
}
