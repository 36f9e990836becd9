import { describe, it, expect } from 'vitest';
import { createTourGlow } from './tour_glow.js';

function harness(answer) {
  const h = { clock: 1000, glows: [], acked: [], timers: new Map(), next: 0 };
  h.tour = createTourGlow({
    ask: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
    changed: (v) => h.glows.push(v),
    later: (f, ms) => (h.timers.set(++h.next, [f, ms]), h.next),
    cancel: (id) => h.timers.delete(id),
    now: () => h.clock,
    ack: (step) => h.acked.push(step?.id ?? null)
  });
  return h;
}

describe("the Dashboard button's glow for the day's feature", () => {
  it('glows until the step ends, then stops', async () => {
    const h = harness({ current: { id: 's1', glow_until: 5 } });
    await h.tour.refresh();
    expect(h.tour.glowing).toBe(true);
    expect([...h.timers.values()].map(([, ms]) => ms)).toEqual([4000]);
    const [[f]] = h.timers.values();
    f();
    expect(h.glows).toEqual([true, false]);
  });

  it.each([
    ['a step already over', { current: { id: 's', glow_until: 0.5 } }],
    ['no step', { current: null }],
    ['an unreadable answer', new Error('down')]
  ])('%s does not glow', async (_, answer) => {
    const h = harness(answer);
    await h.tour.refresh();
    expect(h.tour.glowing).toBe(false);
    expect(h.timers.size).toBe(0);
  });

  it('followed, the step is acknowledged and the glow stops', async () => {
    const h = harness({ current: { id: 's1', glow_until: 5 } });
    await h.tour.refresh();
    h.tour.follow();
    expect(h.acked).toEqual(['s1']);
    expect(h.tour.glowing).toBe(false);
  });

  it('asked again, only the newest answer keeps a timer; a step far away waits the longest a timer can', async () => {
    const h = harness({ current: { id: 's1', glow_until: 1e9 } });
    await h.tour.refresh();
    await h.tour.refresh();
    expect([...h.timers.values()].map(([, ms]) => ms)).toEqual([2 ** 31 - 1]);
    h.tour.stop();
    expect(h.timers.size).toBe(0);
  });
});
