// The companion chat page's own costs, in Debian's chromium against the
// stand-in host (run by hand, never part of the tests):
//   1. a streamed token's arrival at the page bridge to the frame that shows
//      it (p50 / p95 / max over a reply of 300 tokens, each token given to
//      the page in a task of its own, as the host's channel delivers them;
//      each token ends a beat, since the page shows a reply beat by beat);
//   2. the panel's "open" slide event to the first frame of the expanded
//      layout with a thread of 400 messages (median of 15 opens);
//   3. the page's JavaScript heap with that thread open.
// Usage: (cd frontend && npm run build) && node bench/companion_page_bench.mjs
import { startBrowser, openPage } from '../frontend/tests/browser.js';

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => v.toFixed(1);

const b = await startBrowser();
try {
  // A thread of 400 messages, Markdown in every reply.
  const now = Date.now();
  const messages = Array.from({ length: 400 }, (_, i) =>
    i % 2
      ? { role: 'assistant', content: `Reply ${i} with **bold**, a [link](https://example.com/${i}) and a list:\n- one\n- two` }
      : { role: 'user', content: `Question ${i}?` }
  );
  const history = {
    t: JSON.stringify({ id: 't', title: 'Long', threadId: 'companion-long', createdAt: now, updatedAt: now, messages })
  };
  const { page } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { history } });
  await page.evaluate(() => localStorage.setItem('tarnwick.companion.thread_id', 'companion-long'));
  await page.reload();
  await page.waitForFunction(() => window.__listening?.has('tarnwick:win-slide'));
  // The frame's paint is over when a task queued from its animation frame runs.
  await page.evaluate(() => {
    window.afterPaint = (t0, resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
  });

  // 2. Open to first frame, resting in between.
  const opens = [];
  for (let i = 0; i < 15; i++) {
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:win-slide', 'closed'));
    await page.waitForTimeout(150);
    opens.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const t0 = performance.now();
            window.__TARNWICK__.emit('tarnwick:win-slide', 'open');
            const check = () => {
              const el = document.querySelector('.expanded');
              if (el && getComputedStyle(el).visibility === 'visible') window.afterPaint(t0, resolve);
              else requestAnimationFrame(check);
            };
            check();
          })
      )
    );
  }

  // 1. Token to paint.
  const box = page.getByPlaceholder('Message Tarnwick…');
  await box.fill('stream please');
  await box.press('Enter');
  await page.waitForFunction(() => (window.__daemon.sends ?? []).length === 1);
  const latencies = await page.evaluate(async () => {
    const s = window.__daemon.sends[0];
    const out = [];
    for (let i = 0; i < 300; i++) {
      const word = `w${i}`;
      const t = await new Promise((resolve) => {
        setTimeout(() => {
          const t0 = performance.now();
          window.__TARNWICK__.channel(s.channel, { index: s.next++, message: { type: 'token', text: `${word}.|||` } });
          const check = () => {
            const last = [...document.querySelectorAll('.msg.assistant .bubble')].at(-1);
            if (last && last.textContent.includes(word)) window.afterPaint(t0, resolve);
            else requestAnimationFrame(check);
          };
          queueMicrotask(check);
        }, 0);
      });
      out.push(t);
    }
    window.__daemon.stream(0, [{ type: 'done' }], true);
    return out;
  });

  // 3. Heap with the long thread open.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');

  console.log(
    `token arrival to paint (300 tokens): p50 ${fmt(percentile(latencies, 50))} ms, p95 ${fmt(percentile(latencies, 95))} ms, max ${fmt(Math.max(...latencies))} ms`
  );
  console.log(`open event to first expanded frame (400-message thread, 15 opens): median ${fmt(percentile(opens, 50))} ms, max ${fmt(Math.max(...opens))} ms`);
  console.log(`JavaScript heap with the thread open: ${(heap.usedSize / 1048576).toFixed(1)} MB used of ${(heap.totalSize / 1048576).toFixed(1)} MB`);
} finally {
  await b.close();
}
