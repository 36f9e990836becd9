// Draws the front-end's images into its static files:
//   tarnwick_logo.png    1155 × 779, transparent around it: the quib, the mascot
//   tarnwick-orange.png  1155 × 779: the mascot in the accent colour alone
//   tarnwick-gradient{,-transparent,-symmetric,-symmetric-transparent}.svg
//                        512 × 512 vector renderings with radial gradients
//   privacy-diagram.png  1115 × 1411: where the user's text goes
// The PNGs are rendered by Debian's chromium (the one the page tests use).
// Run by hand (node tools/logo.js); the files are committed, so neither the
// build nor the tests need it.
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const statics = join(dirname(fileURLToPath(import.meta.url)), '..', 'static');
const GOLD = '#e8712a';
const INK = '#1d1b19';

// The quib in a 1155 × 779 box: a round body, two eyes, a little shine.
function mascot({ fill, eyes, shine }) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1155" height="779" viewBox="0 0 1155 779">
  <defs>
    <radialGradient id="body" cx="38%" cy="32%" r="75%">
      <stop offset="0" stop-color="${fill[0]}"/>
      <stop offset="1" stop-color="${fill[1]}"/>
    </radialGradient>
    <mask id="eyes">
      <rect width="1155" height="779" fill="#fff"/>
      ${eyes ? '' : '<ellipse cx="470" cy="380" rx="44" ry="58" fill="#000"/><ellipse cx="685" cy="380" rx="44" ry="58" fill="#000"/>'}
    </mask>
  </defs>
  <ellipse cx="577.5" cy="420" rx="420" ry="330" fill="url(#body)" mask="url(#eyes)"/>
  ${eyes ? `<ellipse cx="470" cy="380" rx="44" ry="58" fill="${eyes}"/><ellipse cx="685" cy="380" rx="44" ry="58" fill="${eyes}"/>` : ''}
  ${shine ? '<ellipse cx="455" cy="250" rx="110" ry="46" fill="#fff" fill-opacity="0.28" transform="rotate(-18 455 250)"/>' : ''}
</svg>`;
}

function gradient({ symmetric, transparent }) {
  const c = symmetric ? { cx: '50%', cy: '50%' } : { cx: '36%', cy: '30%' };
  return `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <radialGradient id="g" cx="${c.cx}" cy="${c.cy}" r="70%">
      <stop offset="0" stop-color="#ffb27a"/>
      <stop offset="0.55" stop-color="${GOLD}"/>
      <stop offset="1" stop-color="#b24f14"/>
    </radialGradient>
  </defs>
${transparent ? '' : '  <rect width="512" height="512" rx="112" fill="#faf7f2"/>\n'}  <ellipse cx="256" cy="276" rx="196" ry="160" fill="url(#g)"/>
  <ellipse cx="206" cy="256" rx="20" ry="27" fill="${INK}"/>
  <ellipse cx="306" cy="256" rx="20" ry="27" fill="${INK}"/>
</svg>
`;
}

// What stays on the computer and the one thing that leaves it.
function privacyDiagram() {
  const box = (x, y, w, h, lines, { strong = false, dashed = false, fill = 0.12 } = {}) => {
    const r = dashed
      ? `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="22" fill="none" stroke="#8a8178" stroke-width="3" stroke-dasharray="14 10"/>`
      : `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="22" fill="${GOLD}" fill-opacity="${fill}" stroke="${GOLD}" stroke-width="3"/>`;
    const top = y + h / 2 - ((lines.length - 1) * 44) / 2 + 14;
    const t = lines
      .map((l, i) => `<text x="${x + w / 2}" y="${top + i * 44}" text-anchor="middle"${strong && i === 0 ? ' font-weight="bold"' : ''}>${l}</text>`)
      .join('');
    return r + t;
  };
  const arrow = (x1, y1, x2, y2, dashed = false) =>
    `<path d="M${x1} ${y1}L${x2} ${y2}" stroke="#8a8178" stroke-width="4"${dashed ? ' stroke-dasharray="12 8"' : ''} marker-end="url(#a)"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1115" height="1411" viewBox="0 0 1115 1411" font-family="sans-serif" font-size="36" fill="#5c554e">
  <defs><marker id="a" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto"><path d="M0 0L10 5L0 10z" fill="#8a8178"/></marker></defs>
  <rect x="40" y="40" width="1035" height="930" rx="40" fill="#faf7f2" stroke="${GOLD}" stroke-width="5"/>
  <text x="90" y="120" font-size="46" font-weight="bold" fill="${GOLD}">Your computer</text>
  ${box(110, 180, 895, 150, ['Screen text'])}
  ${arrow(557, 330, 557, 410)}
  ${box(110, 415, 895, 150, ['Secrets masked'])}
  ${arrow(557, 565, 557, 645)}
  ${box(110, 650, 895, 250, ['Local memory', 'a database on this disk'], { strong: true, fill: 0.22 })}
  ${arrow(557, 900, 557, 1105, true)}
  ${box(210, 1110, 695, 250, ['Model endpoint', "only a task's text,", 'the one you set up'], { dashed: true })}
</svg>`;
}

for (const symmetric of [false, true])
  for (const transparent of [false, true]) {
    const name = `tarnwick-gradient${symmetric ? '-symmetric' : ''}${transparent ? '-transparent' : ''}.svg`;
    writeFileSync(join(statics, name), gradient({ symmetric, transparent }));
  }

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1155, height: 779 } });
  const renders = [
    ['tarnwick_logo.png', mascot({ fill: ['#f59a5a', GOLD], eyes: INK, shine: true })],
    ['tarnwick-orange.png', mascot({ fill: [GOLD, GOLD], eyes: null, shine: false })],
    ['privacy-diagram.png', privacyDiagram(), { width: 1115, height: 1411 }]
  ];
  for (const [name, svg, size = { width: 1155, height: 779 }] of renders) {
    await page.setViewportSize(size);
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: join(statics, name), omitBackground: true, clip: { x: 0, y: 0, ...size } });
  }
} finally {
  await browser.close();
}
