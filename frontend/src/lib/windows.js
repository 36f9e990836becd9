// Window labels and the route of the embedded front-end each one shows.
// The host creates a window with one of these labels and loads its route.
export const WINDOW_ROUTES = Object.freeze({
  onboarding: '/onboarding',
  companion: '/companion',
  'companion-chat': '/companion-chat',
  'onboarding-guide': '/onboarding-guide',
  aquarium: '/aquarium',
  'aquarium-window': '/aquarium-window',
  caret: '/caret',
  'caret-edit': '/caret-edit',
  'caret-quib': '/caret-quib',
  'caret-tank': '/caret-tank',
  login: '/login',
  'position-overlay': '/position-overlay',
  settings: '/settings'
});

/** The route for a window label, or null for a label no window has. */
export function routeForLabel(label) {
  return Object.prototype.hasOwnProperty.call(WINDOW_ROUTES, label) ? WINDOW_ROUTES[label] : null;
}

/** The label the host gave this window at document start, or null. */
export function windowLabel() {
  const t = typeof window !== 'undefined' ? window.__TARNWICK__ : undefined;
  return t && typeof t.label === 'string' ? t.label : null;
}

/**
 * Whether a label names one of the small helper overlays (caret, edit and
 * field windows, the onboarding guide, the position picker). The host grants
 * them only the few commands about themselves, so they run no window-wide
 * services such as analytics.
 */
export function isHelperWindow(label) {
  if (typeof label !== 'string') return false;
  return label.startsWith('caret-') || label === 'onboarding-guide' || label === 'position-overlay';
}
