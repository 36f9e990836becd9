// Helper of frontend_bundle_size.sh: measures the scripts one page load fetches.
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';
import { startBrowser, openPage } from '../frontend/tests/browser.js';

const path = process.argv[2] || '/settings';
const b = await startBrowser();
try {
  const scripts = new Map();
  const { page: p2 } = await openPage(b, path, { daemon: { pendingPage: 'privacy' } });
  p2.on('response', async (res) => {
    if (/\.m?js(\?|$)/.test(res.url())) scripts.set(res.url(), await res.body().catch(() => Buffer.alloc(0)));
  });
  await p2.reload({ waitUntil: 'networkidle' });
  let raw = 0;
  let gz = 0;
  let br = 0;
  for (const body of scripts.values()) {
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
    br += brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  const kb = (n) => (n / 1024).toFixed(1) + ' KB';
  console.log(`first load of ${path}: ${scripts.size} script files`);
  console.log(`  raw     ${kb(raw)}`);
  console.log(`  gzip -9 ${kb(gz)}`);
  console.log(`  brotli  ${kb(br)}   (goal: under 250 KB compressed)`);
} finally {
  await b.close();
}
