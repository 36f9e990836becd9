// Helper of service_pages_paint.sh: for each settings and service page of
// the dashboard, the time from the request to show it (the open-settings
// event the desktop program sends) to the first frame drawn with the page's
// own content, in headless chromium against the stand-in host. The host
// answers at once, so this is the page's own cost; the daemon's answers
// come on top. Goal: under 200 ms.
import { startBrowser, openPage } from '../frontend/tests/browser.js';
import { standinServices } from '../frontend/tests/standin_services.js';

const ROUNDS = Number(process.env.ROUNDS || 15);
// Each page and a text its content draws.
const PAGES = [
  ['rewrite', 'Activate tarnwick'],
  ['editmode', 'Open edit mode'],
  ['dictation', 'Microphone'],
  ['aquarium', 'Aquarium text size'],
  ['mcp', 'Connect AI apps automatically'],
  ['reminders', 'One-off reminders'],
  ['account', "You're signed out."],
  ['referrals', 'Tarnwick merch package'],
  ['bugreport', 'Send bug report'],
  ['community', 'No community links are set up'],
  ['releasenotes', 'Version '],
  ['debug', 'Feature flags']
];

const b = await startBrowser();
try {
  const { page } = await openPage(b, '/settings', {
    daemon: { pendingPage: 'privacy', flagsVisible: true, svc: { referral: { goal: 5, credits: 1 } } },
    more: standinServices
  });
  await page.getByText('Capture', { exact: true }).first().waitFor();
  console.log(`first paint of each page, ${ROUNDS} rounds (median / p95 / worst, ms)`);
  for (const [id, text] of PAGES) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'privacy' }));
      await page.getByText('Capture', { exact: true }).first().waitFor();
      const ms = await page.evaluate(
        ([pageId, want]) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            window.__TARNWICK__.emit('tarnwick:open-settings', { page: pageId });
            const drawn = () => document.querySelector('main.content')?.innerText.includes(want);
            const tick = () => {
              if (drawn()) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(tick);
            };
            tick();
          }),
        [id, text]
      );
      times.push(ms);
    }
    times.sort((a, c) => a - c);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    console.log(`  ${id.padEnd(13)} ${at(0.5).toFixed(1).padStart(6)} ${at(0.95).toFixed(1).padStart(6)} ${times.at(-1).toFixed(1).padStart(6)}`);
  }
} finally {
  await b.close();
}
