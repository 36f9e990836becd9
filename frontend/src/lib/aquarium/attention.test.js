import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { tierOf, holdMs, chime, idleOf, createHold, CHIME_VOLUME } from './attention.js';

describe('note tiers and hold times', () => {
  it.each([
    ['meeting_prep', 'urgent'],
    ['health', 'urgent'],
    ['scheduled_rule', 'urgent'],
    ['agent', 'daily'],
    ['morning_brief', 'daily'],
    ['imessage', 'daily'],
    ['reply', 'tip'],
    [undefined, 'tip'],
    ['something_new', 'tip']
  ])('%s is %s', (source, tier) => {
    expect(tierOf(source)).toBe(tier);
  });

  it.each([
    [{ source: 'agent', text: 'x'.repeat(200) }, 18000],
    [{ source: 'meeting_prep', text: 'x'.repeat(100) }, 14000 + 4500],
    [{ tier: 'urgent', source: 'agent', text: '' }, 14000],
    [{ source: 'tip_of_day', text: 'x'.repeat(1000) }, 9000 + 20000],
    [{}, 9000]
  ])('%j holds %i ms of attended time', (note, ms) => {
    expect(holdMs(note)).toBe(ms);
  });
});

describe('the chime', () => {
  it.each([
    ['urgent', 5, 1],
    ['daily', 119.9, 0.75],
    ['tip', 0, 0.5],
    ['unknown', 1, 0.5]
  ])('a %s note after %s s idle rings at %s', (tier, idle, volume) => {
    const play = vi.fn(() => Promise.resolve());
    expect(chime(tier, idle, play)).toBe(true);
    expect(play).toHaveBeenCalledWith(volume);
  });

  it.each([120, 600, Infinity, NaN])('stays silent after %s s without input', (idle) => {
    const play = vi.fn();
    expect(chime('urgent', idle, play)).toBe(false);
    expect(play).not.toHaveBeenCalled();
  });

  it('a failing sound still counts as rung and throws nothing', async () => {
    expect(chime('daily', 1, () => Promise.reject(new Error('no output')))).toBe(true);
    expect(chime('daily', 1, () => { throw new Error('gone'); })).toBe(true);
    expect(CHIME_VOLUME.urgent).toBe(1);
  });

  it.each([
    [12.5, 12.5],
    [0, 0],
    [null, Infinity],
    ['3', Infinity],
    [-1, Infinity]
  ])('idle answer %j reads as %s', (answer, want) => {
    expect(idleOf(answer)).toBe(want);
  });
});

describe('the attended-time hold', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Runs a hold whose idle answers come from `idleAt(second)`.
  function run({ hold, idleAt = () => 0, paused = () => false, ended = () => false, seconds }) {
    let second = 0;
    const expired = [];
    const h = createHold({
      hold,
      idle: async () => idleAt(second),
      paused: () => paused(second),
      ended: () => ended(second),
      expire: (stats) => expired.push({ at: second, ...stats })
    });
    return (async () => {
      for (second = 1; second <= seconds; second++) await vi.advanceTimersByTimeAsync(1000);
      return { expired, h };
    })();
  }

  it('a user at the keyboard sees a 200-character daily note for 18 s', async () => {
    const { expired } = await run({ hold: holdMs({ source: 'agent', text: 'x'.repeat(200) }), seconds: 30 });
    expect(expired).toEqual([{ at: 18, attended_ms: 18000, away_ms: 0, wall_ms: 18000 }]);
  });

  it('seconds away from the keyboard do not count: the note waits for the user to come back', async () => {
    // Away (idle 45 s and more) for seconds 3 to 12, then back.
    const idleAt = (s) => (s >= 3 && s <= 12 ? 45 + s : 1);
    const { expired } = await run({ hold: 9000, idleAt, seconds: 40 });
    expect(expired).toEqual([{ at: 19, attended_ms: 9000, away_ms: 10000, wall_ms: 19000 }]);
  });

  it('asks every second, the user away too, so a return is seen within the second; once the note goes nothing ticks', async () => {
    // Away from second 3; back at second 10.
    const asked = [];
    const idleAt = (s) => {
      asked.push(s);
      return s >= 3 && s < 10 ? 45 + s : 1;
    };
    const { expired } = await run({ hold: 9000, idleAt, seconds: 40 });
    expect(expired).toEqual([{ at: 16, attended_ms: 9000, away_ms: 7000, wall_ms: 16000 }]);
    expect(asked).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('hovering pauses it and moving away resumes it', async () => {
    const paused = (s) => s >= 2 && s <= 6;
    const { expired } = await run({ hold: 9000, paused, seconds: 30 });
    expect(expired).toEqual([{ at: 14, attended_ms: 9000, away_ms: 0, wall_ms: 14000 }]);
  });

  it('an idle query that fails counts the second as attended', async () => {
    const h = createHold({ hold: 3000, idle: () => Promise.reject(new Error('no X')), expire: vi.fn() });
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.attended).toBe(3000);
  });

  it('a note that is no longer the one at rest ends its hold without expiring', async () => {
    const { expired, h } = await run({ hold: 5000, ended: (s) => s >= 3, seconds: 10 });
    expect(expired).toEqual([]);
    expect(h.attended).toBe(2000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stopping it ends the ticks', async () => {
    const expire = vi.fn();
    const h = createHold({ hold: 2000, idle: async () => 0, expire });
    h.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(expire).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});
