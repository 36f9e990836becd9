import { describe, it, expect } from 'vitest';
import { createNudgeCard, noteProps, PAGE_TURN_MS } from './nudge_card.js';
import { CARD_MAX_WALL_MS, PAGE_MS } from '../chat/nudges.js';

// A card run with the program, the clock and the timers in the test's hands:
// `idle` is what the program answers for the seconds since the last input.
function harness() {
  const h = { idle: 0, clock: 1000, calls: [], told: [], logs: [], events: [], unseen: 0, timers: new Map(), next: 0, seen: null };
  h.run = createNudgeCard({
    call: async (name, args) => {
      h.calls.push([name, args]);
      return name === 'secondsSinceInput' ? h.idle : null;
    },
    tell: (name, args) => h.told.push([name, args]),
    log: (level, text) => h.logs.push(`${level} ${text}`),
    record: (name, props) => h.events.push([name, props]),
    changed: (s) => (h.seen = s),
    unseen: () => (h.unseen += 1),
    later: (f, ms) => (h.timers.set(++h.next, [f, ms]), h.next),
    cancel: (id) => h.timers.delete(id),
    now: () => h.clock
  });
  h.settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  // Runs the timers armed for `ms`, as their time came, and lets the
  // answers they wait for come in.
  h.fire = async (ms) => {
    const due = [...h.timers].filter(([, [, m]]) => m === ms);
    expect(due.length).toBeGreaterThan(0);
    for (const [id, [f]] of due) {
      h.timers.delete(id);
      h.clock += ms;
      f();
    }
    await h.settle();
  };
  h.named = (name) => h.events.filter(([n]) => n === name).map(([, p]) => p);
  return h;
}

describe('a nudge card on the resting panel', () => {
  it('counts its time only while the user is at the computer and ends when it is used up', async () => {
    const h = harness();
    await h.run.show({ id: 'n', text: 'Drink some water.', source: 'test', tags: { kind: 'tip' }, inboxed: true });
    await h.settle();
    expect(h.calls[0]).toEqual(['setNudgeCardActive', { active: true }]);
    expect(h.told).toContainEqual(['setGlowBreathing', { breathing: true }]);
    expect(h.seen.card.pages).toEqual(['Drink some water.']);
    // Away for three looks, then present for the whole hold of a tip.
    h.idle = 45;
    for (let i = 0; i < 3; i++) await h.fire(1000);
    expect(h.seen.card).not.toBeNull();
    h.idle = 2;
    for (let i = 0; i < 19; i++) await h.fire(1000);
    expect(h.seen.card).not.toBeNull();
    expect(h.named('nudge_card_expired')).toEqual([]);
    await h.fire(1000);
    expect(h.seen.card).toBeNull();
    expect(h.named('nudge_card_expired')).toEqual([
      { source: 'test', kind: 'tip', tier: 'tip', attended_ms: 20000, away_ms: 3000, wall_ms: 23000, beats: 1 }
    ]);
    // Inboxed, it waits unseen; the program hears the card is gone.
    expect(h.unseen).toBe(1);
    expect(h.calls.at(-1)).toEqual(['setNudgeCardActive', { active: false }]);
    expect(h.told.at(-1)).toEqual(['setGlowBreathing', { breathing: false }]);
    expect(h.timers.size).toBe(0);
  });

  it('ends at the wall-clock limit however little of it was attended', async () => {
    const h = harness();
    h.idle = 600;
    await h.run.show({ text: 'Later.', source: 'test' });
    await h.settle();
    h.clock += CARD_MAX_WALL_MS;
    await h.fire(1000);
    expect(h.seen.card).toBeNull();
    expect(h.named('nudge_card_expired')[0]).toMatchObject({ attended_ms: 0, away_ms: 1000 });
    expect(h.unseen).toBe(0);
  });

  it.each([
    // source, idle seconds, cue volume or null, present
    ['health', 5, 1, true],
    ['morning_brief', 60, 0.75, false],
    ['test', 119, 0.5, false],
    ['health', 120, null, false]
  ])('a %s card with the user idle %is chimes %s', async (source, idle, volume, present) => {
    const h = harness();
    h.idle = idle;
    await h.run.show({ text: 'Hello.', source });
    const cue = h.told.filter(([n]) => n === 'playNudgeCue');
    expect(cue).toEqual(volume === null ? [] : [['playNudgeCue', { volume }]]);
    expect(h.named('nudge_card_shown')[0]).toMatchObject({ source, present, chimed: volume !== null, beats: 1 });
  });

  it('turns its pages with a fade as the attended time passes them', async () => {
    const h = harness();
    await h.run.show({ text: 'First beat.|||Second beat.', source: 'test' });
    await h.settle();
    expect(h.seen.card.pages.length).toBe(2);
    for (let i = 0; i < PAGE_MS / 1000 - 1; i++) await h.fire(1000);
    expect([h.seen.page, h.seen.fading]).toEqual([0, false]);
    await h.fire(1000);
    expect([h.seen.page, h.seen.fading]).toEqual([0, true]);
    await h.fire(PAGE_TURN_MS);
    expect([h.seen.page, h.seen.fading]).toEqual([1, false]);
  });

  it('a card shown over another runs alone: the first one looks no more', async () => {
    const h = harness();
    await h.run.show({ text: 'First.', source: 'test' });
    await h.settle();
    await h.run.show({ text: 'Second.', source: 'test' });
    await h.settle();
    expect(h.timers.size).toBe(1);
    expect(h.seen.card.text).toBe('Second.');
    await h.fire(1000);
    expect(h.seen.card.attended).toBe(1000);
  });

  it('a card shown over another of another source brings the first back once it ends, expired or closed', async () => {
    const h = harness();
    const expire = async () => {
      for (let i = 0; i < 200 && h.seen.card && h.seen.card.text === 'Service note.'; i++) await h.fire(1000);
    };
    for (const ends of ['expired', 'closed']) {
      await h.run.show({ text: 'Bind your keys.', source: 'inline' });
      await h.settle();
      await h.run.show({ text: 'Service note.', source: 'health' });
      await h.settle();
      expect(h.seen.card.text).toBe('Service note.');
      if (ends === 'expired') await expire();
      else h.run.dismiss();
      await h.settle();
      expect(h.seen.card?.text).toBe('Bind your keys.');
      // Ended in its turn, it does not come again.
      h.run.dismiss();
      await h.settle();
      expect(h.seen.card).toBeNull();
    }
  });

  it.each([
    [true, 'nudge_card_sent_to_inbox', 1],
    [false, 'nudge_card_dismissed', 0]
  ])('dismissed with inboxed=%s it records %s', async (inboxed, event, unseen) => {
    const h = harness();
    await h.run.show({ text: 'Note.', source: 'update', inboxed });
    await h.settle();
    h.run.dismiss();
    expect(h.named(event)).toEqual([{ source: 'update' }]);
    expect(h.unseen).toBe(unseen);
    expect(h.seen.card).toBeNull();
    expect(h.timers.size).toBe(0);
    // Gone, it is neither dismissed nor opened again.
    h.run.dismiss();
    expect(h.run.open()).toBeNull();
    expect(h.events.length).toBe(2);
  });

  it('opened, it says what it was and ends', async () => {
    const h = harness();
    await h.run.show({ text: 'Open me.', source: 'health', notice: true });
    await h.settle();
    expect(h.run.open()).toMatchObject({ text: 'Open me.', notice: true });
    expect(h.named('nudge_card_opened')).toEqual([{ source: 'health' }]);
    expect(h.run.card).toBeNull();
  });

  it('a failed call to the program is logged, not thrown', async () => {
    const h = harness();
    const run = createNudgeCard({
      call: async (name) => {
        if (name === 'setNudgeCardActive') throw new Error('gone');
        throw new Error('no idle');
      },
      tell: () => {},
      log: (level, text) => h.logs.push(`${level} ${text}`),
      record: (name, props) => h.events.push([name, props]),
      changed: () => {},
      unseen: () => {},
      later: () => 0,
      cancel: () => {}
    });
    await run.show({ text: 'x', source: 'test' });
    await h.settle();
    expect(h.logs).toContain('warn set_nudge_card_active(true) failed: gone');
    // Without an answer the user counts as present.
    expect(h.named('nudge_card_shown')[0]).toMatchObject({ present: true, chimed: true });
  });
});

describe("a note's analytics fields", () => {
  it.each([
    [{ source: 'update', tags: { page: 'x' } }, { source: 'update', page: 'x' }],
    [{ source: null, tags: ['a'] }, { source: 'unknown' }],
    [{ tags: 'text' }, { source: 'unknown' }],
    [null, { source: 'unknown' }]
  ])('%j gives %j', (note, props) => {
    expect(noteProps(note)).toEqual(props);
  });
});
