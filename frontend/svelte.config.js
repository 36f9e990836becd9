import adapter from '@sveltejs/adapter-static';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WINDOW_ROUTES } from './src/lib/windows.js';
import { EVENTS, HOST } from './src/lib/events.js';

// The build identifier must be one value for the whole build, which reads this
// file in more than one process: the first reading fixes it for the others.
process.env.TARNWICK_FRONTEND_BUILD ||= String(Date.now());

// The desktop program creates a window only when the build has its page: the
// build writes the routes its router has a page for, beside the window table,
// into _app/routes.json, which the program reads from its embedded copy, with
// the senders of every event.
// For each event of the table, the labels of the windows whose pages may send
// it (none for the events only the program sends): the host refuses an event
// from any other window.
export function eventSenders() {
  const out = {};
  for (const [name, e] of Object.entries(EVENTS)) {
    const routes = e.from.filter((f) => f !== HOST);
    out[name] = Object.keys(WINDOW_ROUTES)
      .filter((label) => routes.includes(WINDOW_ROUTES[label]))
      .sort();
  }
  return out;
}

function withRouteList(inner, out) {
  return {
    ...inner,
    async adapt(builder) {
      await inner.adapt(builder);
      const pages = builder.routes
        .filter((r) => r.page && r.page.methods.length > 0 && r.segments.every((s) => !s.dynamic))
        .map((r) => r.id)
        .sort();
      writeFileSync(join(out, '_app', 'routes.json'), JSON.stringify({ pages, windows: WINDOW_ROUTES, senders: eventSenders() }, null, 1) + '\n');
    }
  };
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
  // Each compiler warning is said as always and counted: vite.config.js
  // fails a build that had one.
  onwarn(warning, say) {
    (globalThis.__tarnwickBuildWarnings ??= []).push(warning.message);
    say(warning);
  },
  kit: {
    // One document for every window: the host serves index.html for any path
    // it has no file for, and the client router picks the page from the path.
    adapter: withRouteList(adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }), 'build'),
    // The host serves the build through its own URI scheme; relative asset
    // paths keep the document independent of that scheme's origin.
    paths: { relative: true },
    // Build identifier compared by the router after a failed page load.
    version: { name: process.env.TARNWICK_FRONTEND_BUILD },
    output: { preloadStrategy: 'modulepreload' }
  }
};

export default config;
