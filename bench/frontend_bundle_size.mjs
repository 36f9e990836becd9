// Helper of frontend_bundle_size.sh: measures the scripts one page load fetches.
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { openPage } from '../frontend/tests/browser.js';
import { CHROMIUM, CHROMIUM_ARGS } from '../frontend/tests/chromium_server.js';
import { serve } from '../frontend/tests/serve.js';

// The front-end's own playwright, as the page tests use it.
const { chromium } = createRequire(new URL('../frontend/package.json', import.meta.url))('playwright-core');

// A browser of its own: the page tests' shared one exists only inside their run.
async function startBrowser() {
  const build = join(dirname(fileURLToPath(import.meta.url)), '..', 'frontend', 'build');
  const server = await serve(build);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
  return {
    context,
    url: server.url,
    async close() {
      await browser.close();
      await server.close();
    }
  };
}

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
