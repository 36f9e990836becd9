import adapter from '@sveltejs/adapter-static';

// The build identifier must be one value for the whole build, which reads this
// file in more than one process: the first reading fixes it for the others.
process.env.TARNWICK_FRONTEND_BUILD ||= String(Date.now());

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // One document for every window: the host serves index.html for any path
    // it has no file for, and the client router picks the page from the path.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    // The host serves the build through its own URI scheme; relative asset
    // paths keep the document independent of that scheme's origin.
    paths: { relative: true },
    // Build identifier compared by the router after a failed page load.
    version: { name: process.env.TARNWICK_FRONTEND_BUILD },
    output: { preloadStrategy: 'modulepreload' }
  }
};

export default config;
