import { describe, it, expect } from 'vitest';
import { createRecentFlush } from './recent_flush.js';

function harness() {
  const h = { busy: new Set(), sent: [], open: [], failures: 0 };
  h.recent = createRecentFlush({
    underWay: (id) => h.busy.has(id),
    flush: (id) =>
      new Promise((resolve, reject) => {
        h.sent.push(id);
        h.open.push({ resolve, reject });
      }),
    failed: () => (h.failures += 1)
  });
  return h;
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('a left conversation sent to the recent activity', () => {
  it('one flush of a thread at a time, another thread meanwhile, and the same thread again once the first ended', async () => {
    const h = harness();
    h.recent.flush('a');
    h.recent.flush('a');
    h.recent.flush('b');
    expect(h.sent).toEqual(['a', 'b']);
    h.open[0].resolve();
    h.open[1].reject(new Error('down'));
    await settle();
    expect(h.failures).toBe(1);
    h.recent.flush('a');
    h.recent.flush('b');
    expect(h.sent).toEqual(['a', 'b', 'a', 'b']);
  });

  it('waits for the reply under way, and goes once it ended; a thread never asked for is not sent', () => {
    const h = harness();
    h.busy.add('a');
    h.recent.flush('a');
    h.recent.settled('b');
    expect(h.sent).toEqual([]);
    h.busy.delete('a');
    h.recent.settled('a');
    h.recent.settled('a');
    expect(h.sent).toEqual(['a']);
  });
});
