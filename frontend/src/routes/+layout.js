// A single-page application: no server rendering and no prerendering; the
// router draws each window's page in the browser.
export const ssr = false;
export const prerender = false;
