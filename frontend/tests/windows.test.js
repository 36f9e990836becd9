// The route list the build writes for the desktop program, checked against
// the router itself: every route it names draws its page, and every window
// route it leaves out would draw the error page (so the program does not make
// that window). What each page listens to is in the event table.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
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

// A window's document names, for the page process to fetch at once, every
// module its route's page imports, however deep: read here from the import
// statements of the built files themselves.
describe("window routes' documents", () => {
  const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'build');
  const generated = readFileSync(join(out, '..', '.svelte-kit', 'generated', 'client-optimized', 'app.js'), 'utf8');
  const nodeOf = (route) => Number(new RegExp(`"${route}":\\s*\\[(\\d+)`).exec(generated)?.[1]);
  const imported = (file, seen = new Set()) => {
    if (seen.has(file)) return seen;
    seen.add(file);
    const code = readFileSync(join(out, file), 'utf8');
    for (const m of code.matchAll(/(?:^|[;}\s])(?:import|export)\s*(?:[\w$*{}\s,]*?from\s*)?"(\.\.?\/[^"]+\.js)"/g))
      imported(join(dirname(file), m[1]), seen);
    return seen;
  };
  const index = readFileSync(join(out, 'index.html'), 'utf8');
  const named = (html, rel) => new Set([...html.matchAll(new RegExp(`<link href="\\./([^"]+)" rel="${rel}"`, 'g'))].map((m) => m[1]));

  it('is the application document with its route page modules preloaded', () => {
    const routes = [...new Set(Object.values(WINDOW_ROUTES))].filter((r) => built.pages.includes(r) && r !== '/');
    expect(routes.length).toBeGreaterThan(0);
    for (const route of routes) {
      const html = readFileSync(join(out, `${route.slice(1)}.html`), 'utf8');
      const node = nodeOf(route);
      expect(Number.isInteger(node), route).toBe(true);
      const [nodeFile] = readdirSync(join(out, '_app', 'immutable', 'nodes')).filter((f) => f.startsWith(`${node}.`));
      const modules = imported(join('_app', 'immutable', 'nodes', nodeFile));
      const preloaded = named(html, 'modulepreload');
      for (const m of modules) expect(preloaded.has(m), `${route} preloads ${m}`).toBe(true);
      // Beyond those links it is index.html, start-up script and all.
      const bare = (doc) =>
        doc.replace(/<link href="[^"]+" rel="(?:modulepreload"|preload" as="(?:style|font)"[^>]*)>/g, '').replace(/\s+/g, ' ');
      expect(bare(html), route).toBe(bare(index));
      // The route's own modules were missing from index.html: what it adds is the route's.
      expect([...preloaded].some((m) => !named(index, 'modulepreload').has(m)), route).toBe(true);
    }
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
