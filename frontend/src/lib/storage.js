// Local storage shared by every window of the desktop program. A storage that
// fails or is full never breaks a page: a failed read gives the default and a
// failed write is dropped.

function area() {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readText(key) {
  try {
    const s = area();
    const v = s ? s.getItem(key) : null;
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

/** Stores a text; returns false when the storage refused it. */
export function writeText(key, value) {
  try {
    const s = area();
    if (!s) return false;
    s.setItem(key, String(value));
    return true;
  } catch {
    return false;
  }
}

export function remove(key) {
  try {
    area()?.removeItem(key);
  } catch {
    /* storage unavailable: nothing to remove */
  }
}

/** A JSON value, or the default when absent or not parseable. */
export function readJSON(key, fallback = null) {
  const t = readText(key);
  if (t === null) return fallback;
  try {
    return JSON.parse(t);
  } catch {
    return fallback;
  }
}

export function writeJSON(key, value) {
  return writeText(key, JSON.stringify(value));
}

/**
 * A boolean stored in one of the two forms keys use ("true"/"false" or
 * "1"/"0"); any other text reads as the default.
 */
export function readFlag(key, fallback = false) {
  const t = readText(key);
  if (t === 'true' || t === '1') return true;
  if (t === 'false' || t === '0') return false;
  return fallback;
}

export const KEYS = Object.freeze({
  sidebarCollapsed: 'tarnwick.dashboard.sidebarCollapsed',
  aquariumTextSize: 'tarnwick.appearance.aquariumTextSize',
  voiceDictation: 'tarnwick.voiceDictation',
  aquariumPushToOpen: 'tarnwick.aquarium.pushToOpen',
  chatWindowSidebar: 'tarnwick.chatWindow.sidebar',
  onboardingStep: 'tarnwick-onboarding-step',
  // An older theme choice; the theme follows the desktop now.
  obsoleteTheme: 'tarnwick-theme'
});

/** Removes what older versions kept and nothing reads any more. */
export function dropObsoleteKeys() {
  remove(KEYS.obsoleteTheme);
}

/**
 * Records that the tutorial reached `step` of `order` (its steps in order):
 * the stored step only moves forward. An unknown step is not stored; a
 * stored text that is none of them counts as no step yet.
 */
export function advanceOnboardingStep(step, order) {
  const at = order.indexOf(step);
  if (at < 0) return false;
  if (order.indexOf(readText(KEYS.onboardingStep) ?? '') >= at) return false;
  return writeText(KEYS.onboardingStep, step);
}

/**
 * Aquarium text size in percent: 100 to 150 in steps of 5, default 100.
 * Numbers or decimal text; anything not finite gives 100.
 */
export function normaliseTextSize(value) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 100;
  const clamped = Math.min(150, Math.max(100, n));
  return Math.min(150, 100 + Math.round((clamped - 100) / 5) * 5);
}

export function readTextSize() {
  return normaliseTextSize(readText(KEYS.aquariumTextSize));
}

/** Push to open (the drop opens when the pointer pushes on its wall): off unless stored on. */
export function readPushToOpen() {
  return readText(KEYS.aquariumPushToOpen) === 'true';
}

export function writePushToOpen(on) {
  return writeText(KEYS.aquariumPushToOpen, on ? 'true' : 'false');
}
