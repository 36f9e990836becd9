// After the SvelteKit build: the host applies a content security policy that
// allows scripts only from the application's own origin, so the start-up
// script SvelteKit writes inline into index.html is moved into a file of its
// own, and the document's asset references are made relative to the document.
// Fails the build when any inline script or inline event handler is left.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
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

function fail(msg) {
  console.error(`externalize-boot: ${msg}`);
  process.exit(1);
}
