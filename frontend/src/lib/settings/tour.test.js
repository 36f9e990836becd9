import { describe, it, expect } from 'vitest';
import { createTour, glowPage, readAcks, ACK_KEY } from './tour.js';

function memoryStore(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    readJSON: (k, fallback = null) => {
      if (!m.has(k)) return fallback;
      try {
        return JSON.parse(m.get(k));
      } catch {
        return fallback;
      }
    },
    writeJSON: (k, v) => (m.set(k, JSON.stringify(v)), true),
    raw: m
  };
}

const STEP = { id: 'd2-voice', page: 'dictation', tutorial: 'voice-tutorial', glow_until: 2000 };

describe('feature tour', () => {
  it.each([
    [STEP, 1000, 'dictation'],
    [STEP, 2000, null],
    [{ ...STEP, page: 'nowhere' }, 1000, null],
    [{ ...STEP, glow_until: 'soon' }, 1000, null],
    [null, 1000, null]
  ])('glow page of %j at %d is %j', (step, now, page) => expect(glowPage(step, now)).toBe(page));

  it('acknowledges the visit and the tutorial once each, and keeps them', async () => {
    const store = memoryStore({ [ACK_KEY]: '[1]' });
    expect(readAcks(store)).toEqual({});
    const events = [];
    let state = { current: STEP };
    const tour = createTour({
      call: async () => state,
      store,
      capture: (n, p) => events.push([n, p]),
      now: () => 1000
    });
    await tour.refresh();
    expect(tour.navDot('dictation')).toBe(true);
    expect(tour.navDot('home')).toBe(false);
    expect(tour.headerGlow('dictation')).toBe(true);

    tour.visited('home');
    tour.visited('dictation');
    tour.visited('dictation');
    expect(tour.navDot('dictation')).toBe(false);
    expect(tour.headerGlow('dictation')).toBe(true);
    tour.openedTutorial('mcp-tutorial');
    tour.openedTutorial('voice-tutorial');
    expect(tour.headerGlow('dictation')).toBe(false);
    expect(events).toEqual([
      ['feature_tour_glow_acked', { step: 'd2-voice', what: 'nav' }],
      ['feature_tour_glow_acked', { step: 'd2-voice', what: 'cta' }]
    ]);
    expect(readAcks(store)).toEqual({ 'd2-voice:nav': true, 'd2-voice:cta': true });

    // A new window of the same day remembers both.
    const again = createTour({ call: async () => state, store, capture: () => events.push('x'), now: () => 1000 });
    await again.refresh();
    expect(again.navDot('dictation')).toBe(false);
    again.visited('dictation');
    expect(events).toHaveLength(2);

    // A failed read clears the step.
    state = null;
    const failing = createTour({ call: async () => Promise.reject('down'), store, now: () => 1000 });
    await failing.refresh();
    expect(failing.glowPage()).toBeNull();
  });

  it('a step on an unknown page or past its glow is never acknowledged', async () => {
    const store = memoryStore();
    const events = [];
    for (const step of [{ ...STEP, page: 'nowhere' }, { ...STEP, glow_until: 500 }]) {
      const tour = createTour({ call: async () => ({ current: step }), store, capture: (n) => events.push(n), now: () => 1000 });
      await tour.refresh();
      tour.visited(step.page);
      tour.openedTutorial(step.tutorial);
      expect(tour.navDot(step.page)).toBe(false);
    }
    expect(events).toEqual([]);
    expect(store.raw.has(ACK_KEY)).toBe(false);
  });
});
