// The daily feature tour on the dashboard: the step the daemon has current
// makes one sidebar item show a dot and glow, and that page's header glow,
// until the step's glow time ends or the user acknowledged each part
// ("nav": the page was visited, "cta": the step's tutorial was opened).
// Acknowledgements are kept in local storage.
import { invoke } from '../host.js';
import * as storage from '../storage.js';
import { windowAnalytics } from '../analytics.js';
import { PAGE_IDS } from './pages.js';
import { createMirror } from '../mirror.js';

export const ACK_KEY = 'tarnwick-tour-ack';

/** The acknowledgement map; anything unreadable counts as empty. */
export function readAcks(store = storage) {
  const v = store.readJSON(ACK_KEY, null);
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

/** The page that glows for a step at `nowSec`, or null. */
export function glowPage(step, nowSec, pageIds = PAGE_IDS) {
  if (!step || typeof step !== 'object') return null;
  if (typeof step.glow_until !== 'number' || nowSec >= step.glow_until) return null;
  return typeof step.page === 'string' && pageIds.includes(step.page) ? step.page : null;
}

export function createTour({
  call = invoke,
  store = storage,
  capture = (name, props) => windowAnalytics().captureEvent(name, props),
  now = () => Date.now() / 1000
} = {}) {
  const mirror = createMirror({ current: null, acks: readAcks(store) }, { on: () => {}, log: console });
  let text = null;

  function glow() {
    return glowPage(mirror.get().current, now());
  }
  function acked(part) {
    const step = mirror.get().current;
    return !!(step && mirror.get().acks[`${step.id}:${part}`] === true);
  }
  function ack(part) {
    const step = mirror.get().current;
    if (!step || glow() === null) return;
    const key = `${step.id}:${part}`;
    const acks = readAcks(store);
    if (acks[key] === true) return;
    acks[key] = true;
    store.writeJSON(ACK_KEY, acks);
    mirror.set({ ...mirror.get(), acks });
    try {
      capture('feature_tour_glow_acked', { step: step.id, what: part });
    } catch {
      /* analytics never affect the page */
    }
  }

  return {
    subscribe: mirror.subscribe,
    /** Reads the tour again; the held step changes only when it differs. */
    async refresh() {
      try {
        const s = await call('feature_tour_state');
        const current = s && typeof s === 'object' && s.current && typeof s.current === 'object' ? s.current : null;
        const t = JSON.stringify(current);
        if (t !== text) {
          text = t;
          mirror.set({ ...mirror.get(), current });
        }
      } catch {
        text = null;
        mirror.set({ ...mirror.get(), current: null });
      }
    },
    glowPage: glow,
    /** The sidebar dot of a page. */
    navDot: (page) => glow() === page && !acked('nav'),
    /** The glow of a page's header (or its Tutorial button). */
    headerGlow: (page) => glow() === page && !acked('cta'),
    /** The user is on `page`: the step's page visit counts once. */
    visited(page) {
      if (page === glow()) ack('nav');
    },
    /** A tutorial video was opened. */
    openedTutorial(slug) {
      const step = mirror.get().current;
      if (step && step.tutorial && step.tutorial === slug) ack('cta');
    }
  };
}
