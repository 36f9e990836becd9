// After the SvelteKit build: the host applies a content security policy that
// allows scripts and styles only from files of the application's own origin.
// The start-up script SvelteKit writes inline into index.html is moved into a
// file of its own, the style attribute of SvelteKit's route announcer moves to
// base.css, and the document's asset references are made relative to it.
// Fails the build when any inline script or inline event handler is left.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2] || 'build';
const indexPath = join(out, 'index.html');
let html = readFileSync(indexPath, 'utf8');

const inline = /<script>([\s\S]*?)<\/script>/g;
const bodies = [...html.matchAll(inline)].map((m) => m[1]);
if (bodies.length > 1) fail(`expected one inline start-up script, found ${bodies.length}`);

if (bodies.length === 1) {
  let code = bodies[0];
  const entry = '/_app/immutable/entry/';
  if (!code.includes(`import("${entry}`)) fail('start-up script does not import the entry modules');
  // The boot file sits beside the entry modules, and a classic script's
  // dynamic imports resolve against the script's own address.
  code = code.split(`import("${entry}`).join('import("./');
  const hash = createHash('sha256').update(code).digest('base64url').slice(0, 8);
  const name = `boot.${hash}.js`;
  writeFileSync(join(out, '_app/immutable/entry', name), code.trim() + '\n');
  // A classic, non-deferred script keeps document.currentScript, whose parent
  // element is the container the application starts in.
  html = html.replace(inline, `<script src=".${entry}${name}"></script>`);
}

html = html.replace(/(\s(?:href|src))="\/(?!\/)/g, '$1="./');

if (/<script(?![^>]*\ssrc=)[^>]*>/.test(html)) fail('an inline script is left in index.html');
if (/\son[a-z]+\s*=/i.test(html)) fail('an inline event handler is left in index.html');
for (const m of html.matchAll(/\s(?:href|src)="([^"]+)"/g)) {
  if (!existsSync(join(out, m[1]))) fail(`index.html refers to a missing file: ${m[1]}`);
}
writeFileSync(indexPath, html);

// SvelteKit's announcer of page changes for screen readers carries an inline
// style; static/base.css gives #svelte-announcer the same rules.
const announcerStyle =
  ' style="position: absolute; left: 0; top: 0; clip: rect(0 0 0 0); clip-path: inset(50%); overflow: hidden; white-space: nowrap; width: 1px; height: 1px"';
let announcer = 0;
for (const dir of ['entry', 'chunks', 'nodes']) {
  const folder = join(out, '_app/immutable', dir);
  for (const f of readdirSync(folder)) {
    if (!f.endsWith('.js')) continue;
    const file = join(folder, f);
    const code = readFileSync(file, 'utf8');
    if (!code.includes(announcerStyle)) continue;
    writeFileSync(file, code.split(announcerStyle).join(''));
    announcer++;
  }
}
if (announcer === 0) fail("SvelteKit's route announcer style was not found; check static/base.css against it");

function fail(msg) {
  console.error(`externalize-boot: ${msg}`);
  process.exit(1);
}
