// After the SvelteKit build: lays the type faces out under build/fonts from
// the installed @fontsource packages, so that every window has them from
// the program itself (nothing is fetched from a font service: the pages
// work offline and no third party hears of each window the user opens).
//   fonts/caudex.css and fonts/caudex/caudex-(style)-(weight)-(subset).woff2:
//     the headline face, styles normal and italic, weights 400 and 700;
//   fonts/text.css with fonts/inter/… and fonts/jetbrains-mono/…: the text
//     face and the code face, weights 400, 500 and 600.
// Each folder carries the faces' licence as OFL.txt. Fails the build when a
// face is missing.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const out = process.argv[2] || 'build';
const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', '@fontsource');

const FAMILIES = [
  { id: 'caudex', sheet: 'caudex.css', files: ['400.css', '400-italic.css', '700.css', '700-italic.css'], faces: 24 },
  { id: 'inter', sheet: 'text.css', files: ['400.css', '500.css', '600.css'] },
  { id: 'jetbrains-mono', sheet: 'text.css', files: ['400.css', '500.css', '600.css'] }
];

function fail(why) {
  console.error(`fonts: ${why}`);
  process.exit(1);
}

/** The @font-face rules of one of the package's style sheets. */
function faces(css, id) {
  const out = [];
  const rule = /\/\*\s*([a-z0-9-]+)\s*\*\/\s*@font-face\s*\{([^}]*)\}/g;
  for (const [, name, body] of css.matchAll(rule)) {
    const m = name.match(new RegExp(`^${id}-(.+)-(\\d{3})-(normal|italic)$`));
    if (!m) fail(`unexpected face name ${name}`);
    const [, subset, weight, style] = m;
    const get = (prop) => body.match(new RegExp(`${prop}:\\s*([^;]+);`))?.[1].trim();
    const woff2 = body.match(/url\(([^)]+\.woff2)\)/)?.[1];
    if (!woff2) fail(`${name} has no WOFF2 file`);
    out.push({ family: get('font-family'), subset, weight, style, range: get('unicode-range'), file: woff2.replace(/^\.\//, '') });
  }
  return out;
}

const sheets = new Map();
for (const f of FAMILIES) {
  const pkg = join(modules, f.id);
  if (!existsSync(pkg)) fail(`@fontsource/${f.id} is not installed (npm ci installs it)`);
  const dir = join(out, 'fonts', f.id);
  mkdirSync(dir, { recursive: true });
  const all = f.files.flatMap((file) => faces(readFileSync(join(pkg, file), 'utf8'), f.id));
  if (f.faces && all.length !== f.faces) fail(`${f.id}: expected ${f.faces} faces, found ${all.length}`);
  const rules = [];
  for (const face of all) {
    const name = `${f.id}-${face.style}-${face.weight}-${face.subset}.woff2`;
    copyFileSync(join(pkg, face.file), join(dir, name));
    rules.push(
      [
        '@font-face {',
        `  font-family: ${face.family};`,
        `  font-style: ${face.style};`,
        `  font-weight: ${face.weight};`,
        '  font-display: swap;',
        `  src: url(./${f.id}/${name}) format('woff2');`,
        face.range ? `  unicode-range: ${face.range};` : null,
        '}'
      ]
        .filter(Boolean)
        .join('\n')
    );
  }
  copyFileSync(join(pkg, 'LICENSE'), join(dir, 'OFL.txt'));
  sheets.set(f.sheet, [...(sheets.get(f.sheet) ?? []), ...rules]);
}
for (const [sheet, rules] of sheets) writeFileSync(join(out, 'fonts', sheet), rules.join('\n\n') + '\n');
