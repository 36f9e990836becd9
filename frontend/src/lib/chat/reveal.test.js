import { describe, it, expect } from 'vitest';
import { createReveal } from './reveal.js';
import { reportMessages, FOLLOW_UP, CONFETTI_MS, BEATS_AFTER_MS, BEAT_GAP_MS, FOLLOW_UP_AFTER_MS } from './workflow.js';

// A clock of its own: timers run in the order they fall due.
function harness() {
  const h = { clock: 0, timers: new Map(), next: 0, log: [], open: true };
  h.reveal = createReveal({
    setConfetti: (p) => h.log.push([h.clock, p ? `confetti ${p.length}` : 'no confetti']),
    append: (m) => h.log.push([h.clock, m.content]),
    shownWhole: () => h.log.push([h.clock, 'whole']),
    later: (f, ms) => (h.timers.set(++h.next, { f, at: h.clock + ms }), h.next),
    cancel: (id) => h.timers.delete(id)
  });
  h.step = () => {
    const [id, t] = [...h.timers].sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
    h.timers.delete(id);
    h.clock = t.at;
    t.f();
  };
  h.runAll = () => {
    while (h.timers.size) h.step();
  };
  return h;
}
const report = 'First beat.|||Second beat.';

describe("the workflow package's reveal", () => {
  it('confetti falls, the beats follow one another, and the follow-up closes it once the report is whole', () => {
    const h = harness();
    h.reveal.run(report, () => h.open);
    h.runAll();
    const beats = reportMessages(report).map((m) => m.content);
    const last = BEATS_AFTER_MS + (beats.length - 1) * BEAT_GAP_MS;
    expect(h.log).toEqual([
      [0, 'confetti 52'],
      ...beats.map((b, i) => [BEATS_AFTER_MS + i * BEAT_GAP_MS, b]),
      [last, 'whole'],
      [last + FOLLOW_UP_AFTER_MS, FOLLOW_UP],
      [CONFETTI_MS, 'no confetti']
    ]);
  });

  it('a thread left meanwhile gets no further beat and is not taken as shown whole; no report is confetti alone', () => {
    const h = harness();
    h.reveal.run(report, () => h.open);
    h.step();
    h.open = false;
    h.runAll();
    expect(h.log.map(([, what]) => what)).toEqual(['confetti 52', reportMessages(report)[0].content, 'no confetti']);

    const alone = harness();
    alone.reveal.run(null, () => true);
    alone.runAll();
    expect(alone.log).toEqual([[0, 'confetti 52'], [CONFETTI_MS, 'no confetti']]);
  });

  it('a reveal run again, or cancelled, drops what the earlier one had yet to do', () => {
    const h = harness();
    h.reveal.run(report, () => true);
    h.reveal.run(null, () => true);
    h.runAll();
    expect(h.log.map(([, what]) => what)).toEqual(['confetti 52', 'confetti 52', 'no confetti']);
    h.reveal.run(report, () => true);
    h.reveal.cancel();
    expect(h.timers.size).toBe(0);
  });
});
