// The conversation starters of an empty chat: the defaults, or the chips the
// desktop program suggested within the last hour.
import { readJSON, writeJSON } from '../storage.js';
import { call } from './commands.js';

export const CHIPS_KEY = 'tarnwick.chat.suggestions.v2';
export const CHIPS_FRESH_MS = 3600000;

export const DEFAULT_CHIPS = Object.freeze([
  Object.freeze({ label: 'Catch me up', prompt: 'Catch me up on what I was doing recently.' }),
  Object.freeze({ label: 'Find loose ends', prompt: 'What loose ends should I not forget?' }),
  Object.freeze({ label: 'Draft from context', prompt: 'Draft something useful from what I have open.' })
]);

// The cache record: {at, items: [{label, prompt}]}.
function cached() {
  const c = readJSON(CHIPS_KEY, null);
  if (!c || !Array.isArray(c.items) || !Number.isFinite(c.at)) return null;
  const chips = c.items.filter((x) => x && typeof x.label === 'string' && typeof x.prompt === 'string');
  return chips.length ? { chips, at: c.at } : null;
}

export function currentChips() {
  return cached()?.chips ?? [...DEFAULT_CHIPS];
}

let inFlight = null;

/** Fresh chips when the cache is missing or an hour old; otherwise null. */
export function refreshChips({ now = Date.now(), invoke = call } = {}) {
  const c = cached();
  if (c && now - c.at < CHIPS_FRESH_MS) return Promise.resolve(null);
  if (inFlight) return inFlight;
  inFlight = Promise.resolve()
    .then(() => invoke('suggestions', {}))
    .then((list) => {
      const chips = (Array.isArray(list) ? list : [])
        .filter((x) => x && typeof x.label === 'string' && typeof x.prompt === 'string')
        .slice(0, 6);
      if (!chips.length) return currentChips();
      writeJSON(CHIPS_KEY, { at: now, items: chips });
      return chips;
    })
    .catch(() => currentChips())
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}
