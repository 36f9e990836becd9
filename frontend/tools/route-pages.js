// After the SvelteKit build and the boot script's move into a file: writes
// one document per window route (build/settings.html, build/companion.html,
// ...), index.html with the route's own modules and style sheets named in its
// head for the page process to fetch at once, which the host serves for the
// route's address. index.html names only the start-up modules, which the
// router learns the route from; it then asked for the route's modules, and
// each of those for the ones it imports, one wave after another through the
// program's scheme, before the window could draw anything. The sheets are
// fetched ahead only (preload): the router still applies them itself, in its
// own order. The dashboard's document also fetches the faces its first view
// is set in (FIRST_FACES). Fails the build when the build's manifest or route
// table cannot be read.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { WINDOW_ROUTES } from '../src/lib/windows.js';

const out = process.argv[2] || 'build';
const kit = '.svelte-kit';
const manifestPath = join(kit, 'output/client/.vite/manifest.json');
const appPath = join(kit, 'generated/client-optimized/app.js');

function fail(why) {
  console.error(`route-pages: ${why}`);
  process.exit(1);
}

if (!existsSync(manifestPath)) fail(`no build manifest at ${manifestPath}`);
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));

// The router's table of routes to the numbers of their page modules.
const dictionary = new Map();
const table = /export const dictionary = \{([\s\S]*?)\};/.exec(readFileSync(appPath, 'utf8'));
if (!table) fail(`no route table in ${appPath}`);
for (const m of table[1].matchAll(/"([^"]+)":\s*\[(-?\d+)/g)) dictionary.set(m[1], Number(m[2]));

/** The files a manifest entry loads with it: its modules and its sheets. */
function closure(key, modules = new Set(), sheets = new Set()) {
  const entry = manifest[key];
  if (!entry) fail(`the manifest has no entry ${key}`);
  if (modules.has(entry.file)) return { modules, sheets };
  modules.add(entry.file);
  for (const css of entry.css ?? []) sheets.add(css);
  for (const imported of entry.imports ?? []) closure(imported, modules, sheets);
  return { modules, sheets };
}

// The faces a window's first view sets its text in, fetched with its
// document: a face still loading when the page lays out its first view is
// replaced by the next family of the list, and looking the rest of the list
// up in the system's fonts held the dashboard's first layout for 60-120 ms;
// with the faces there it took 6-13 ms, and the view was drawn in its own
// face from the first frame instead of again once the face came.
const FIRST_FACES = {
  '/settings': ['inter/inter-normal-400-latin.woff2', 'inter/inter-normal-500-latin.woff2', 'inter/inter-normal-600-latin.woff2']
};

const index = readFileSync(join(out, 'index.html'), 'utf8');
const named = new Set([...index.matchAll(/\shref="\.\/([^"]+)"/g)].map((m) => m[1]));
let written = 0;
for (const route of new Set(Object.values(WINDOW_ROUTES))) {
  if (route === '/') continue;
  const node = dictionary.get(route);
  // A window whose route the build has no page for gets no window (the host
  // reads the route list): nothing to write.
  if (node === undefined) continue;
  const { modules, sheets } = closure(`${kit}/generated/client-optimized/nodes/${node}.js`);
  const links = [];
  for (const f of modules) if (!named.has(f)) links.push(`<link href="./${f}" rel="modulepreload">`);
  // The router asks for modules and sheets in the cross-origin mode of a
  // module: a fetch ahead in another mode would not be taken for its own.
  for (const f of sheets) if (!named.has(f)) links.push(`<link href="./${f}" rel="preload" as="style" crossorigin>`);
  const faces = (FIRST_FACES[route] ?? []).map((f) => `fonts/${f}`);
  for (const f of faces) if (!named.has(f)) links.push(`<link href="./${f}" rel="preload" as="font" type="font/woff2" crossorigin>`);
  for (const f of [...modules, ...sheets, ...faces]) if (!existsSync(join(out, f))) fail(`${route} needs a missing file: ${f}`);
  const name = `${route.slice(1)}.html`;
  if (existsSync(join(out, name))) fail(`${name} exists already`);
  if (!index.includes('</head>')) fail('index.html has no head');
  writeFileSync(join(out, name), index.replace('</head>', `${links.join('\n\t\t')}\n  </head>`));
  written++;
}
if (written === 0) fail('no window route has a page');
