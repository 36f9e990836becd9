// Serves the built front-end on a loopback port the way the desktop program
// serves it: files by path, a route's own document (route.html) or else the
// index document for any path without a file, and a strict content security
// policy on every answer.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, extname } from 'node:path';

/** The program's policy: media also from data:, blobs and the given origins (the configured video hosts). */
export function policy(media = []) {
  return (
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
    `connect-src 'self'; media-src ${["'self'", 'data:', 'blob:', ...media].join(' ')}; object-src 'none'; base-uri 'none'; ` +
    "frame-ancestors 'none'"
  );
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.mp4': 'video/mp4'
};

export async function serve(root, { media = [] } = {}) {
  const csp = policy(media);
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '');
    path = normalize(path || '/index.html').replace(/^(\.\.[/\\])+/, '');
    // The program's own order: the file, the route's document, the
    // application's document.
    let body;
    let file;
    for (file of [join(root, path), join(root, `${path}.html`), join(root, 'index.html')]) {
      try {
        body = await readFile(file);
        break;
      } catch {
        // the next one
      }
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': csp,
      'cache-control': 'no-store'
    });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
