// The route list the build writes for the desktop program, checked against
// the router itself: every route it names draws its page, and every window
// route it leaves out would draw the error page (so the program does not make
// that window). What each page listens to is in the event table.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { haveChromium, CHROMIUM, startBrowser, openPage } from './browser.js';
import { WINDOW_ROUTES } from '../src/lib/windows.js';
import { EVENTS } from '../src/lib/events.js';

if (!haveChromium) console.warn(`window route tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

const built = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'build', '_app', 'routes.json'), 'utf8')
);
const SHARED = ['root layout', 'auth state', 'sign-in component', 'dictation state', 'flag panel', 'service problem notice', 'theme tracker'];

describe('route list of the build', () => {
  it('carries the window table unchanged', () => {
    expect(built.windows).toEqual({ ...WINDOW_ROUTES });
  });
});

describe.skipIf(!haveChromium)('window routes in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const errorHeading = (page) => page.locator('main.error-page h1');
  const labels = Object.entries(WINDOW_ROUTES);

  it('draws the page of every window route the list names, listening only to events of the table', async () => {
    const paged = labels.filter(([, route]) => built.pages.includes(route));
    expect(paged.length).toBeGreaterThan(0);
    for (const [label, route] of paged) {
      const { page, problems } = await openPage(b, route, {
        label,
        storage: { 'tarnwick-theme': 'dark', 'tarnwick.flappy_quib.best': '7' }
      });
      // The page is up once it listens to the host; the error page never does.
      await expect.poll(() => page.evaluate(() => window.__listening.size), { timeout: 10000 }).toBeGreaterThan(0);
      expect(await errorHeading(page).count(), route).toBe(0);
      // Every document drops the obsolete theme key, and only that.
      const kept = await page.evaluate(() => [localStorage.getItem('tarnwick-theme'), localStorage.getItem('tarnwick.flappy_quib.best')]);
      expect(kept, route).toEqual([null, '7']);
      const heard = await page.evaluate(() => [...window.__listening]);
      for (const name of heard) {
        expect(Object.hasOwn(EVENTS, name), `${route} listens to ${name}`).toBe(true);
        const who = EVENTS[name].listeners;
        expect(who.includes(route) || who.some((l) => SHARED.includes(l)), `${route} listens to ${name}`).toBe(true);
      }
      expect(problems).toEqual([]);
      await page.close();
    }
  });

  it('draws the error page for a window route the list leaves out', async () => {
    // Two of them show it well enough; each costs a page load.
    const missing = labels.filter(([, route]) => !built.pages.includes(route)).slice(0, 2);
    for (const [label, route] of missing) {
      const { page } = await openPage(b, route, { label });
      await expect.poll(() => errorHeading(page).textContent(), { timeout: 10000 }).toBe('404');
      await page.close();
    }
  });

  it('the dashboard and the sign-in window hear what their pages act on', async () => {
    const cases = [
      ['settings', '/settings', ['tarnwick:open-settings', 'tarnwick:dashboard-hidden', 'tarnwick:flags-changed']],
      ['login', '/login', ['auth-changed', 'auth-pending', 'auth-error']]
    ];
    for (const [label, route, want] of cases) {
      const { page } = await openPage(b, route, { label });
      for (const name of want)
        await expect.poll(() => page.evaluate((n) => window.__listening.has(n), name), { timeout: 10000 }).toBe(true);
      await page.close();
    }
  });
});
