import { describe, it, expect } from 'vitest';
import { createMessageReport, REPORT_OUTCOME_MS } from './message_report.js';

// A report button on a page of its own: its states, its counts, its sends.
function panel(sentAnswer) {
  const p = { states: {}, busy: false, sent: [], recorded: [], failed: 0, timers: [] };
  let answer = null;
  p.report = createMessageReport({
    send: (text, details) => {
      p.sent.push([text, details]);
      return new Promise((r) => (answer = r));
    },
    details: () => ({ thread_id: 't1' }),
    record: (name, props) => p.recorded.push([name, props]),
    onFailed: () => p.failed++,
    getStates: () => p.states,
    setStates: (v) => (p.states = v),
    isBusy: () => p.busy,
    setBusy: (v) => (p.busy = v),
    later: (f, ms) => p.timers.push([f, ms])
  });
  p.answer = () => answer(sentAnswer);
  return p;
}

describe('a message’s own bug report', () => {
  it('sends one report at a time, shows its outcome for a while, and leads a failed one to the report page', async () => {
    for (const [answer, outcome, failed] of [
      [{ sent: true }, 'sent', 0],
      [{ sent: false }, 'failed', 1],
      [null, 'failed', 1]
    ]) {
      const p = panel(answer);
      const first = p.report({ content: 'the health notice' }, 3);
      expect([p.busy, p.states]).toEqual([true, { 'msg-3': 'sending' }]);
      await p.report({ content: 'another' }, 4);
      expect(p.sent).toEqual([['the health notice', { thread_id: 't1' }]]);
      p.answer();
      await first;
      expect([p.busy, p.states, p.failed]).toEqual([false, { 'msg-3': outcome }, failed]);
      expect(p.recorded).toEqual([['bug_report_pressed', { surface: 'notch', key: 'msg-3' }]]);
      expect(p.timers.map(([, ms]) => ms)).toEqual([REPORT_OUTCOME_MS]);
      p.timers[0][0]();
      expect(p.states).toEqual({});
    }
  });
});
