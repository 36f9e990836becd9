// Draws the quib, Tarnwick's mascot, into the front-end's static files:
//   tarnwick_logo.png    1155 × 779, transparent around it: the mascot
//   tarnwick-orange.png  1155 × 779: the mascot in the accent colour alone
//   tarnwick-gradient{,-transparent,-symmetric,-symmetric-transparent}.svg
//                        512 × 512 vector renderings with radial gradients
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
    ['tarnwick-orange.png', mascot({ fill: [GOLD, GOLD], eyes: null, shine: false })]
  ];
  for (const [name, svg] of renders) {
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: join(statics, name), omitBackground: true, clip: { x: 0, y: 0, width: 1155, height: 779 } });
  }
} finally {
  await browser.close();
}
