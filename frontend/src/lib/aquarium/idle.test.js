import { describe, it, expect } from 'vitest';
import { idleCheck } from './idle.js';

describe('the idle composer', () => {
  it('closes after 120 s with a conversation, 12 s with the keyboard in its field, else 3.5 s', () => {
    const rows = [
      // what it shows, ms since the clock started, closes
      [{}, 3499, false],
      [{}, 3500, true],
      [{ focused: true }, 3500, false],
      [{ focused: true }, 11999, false],
      [{ focused: true }, 12000, true],
      [{ bubbles: true }, 12000, false],
      [{ bubbles: true, focused: true }, 119999, false],
      [{ bubbles: true }, 120000, true]
    ];
    for (const [shows, idle, closes] of rows) {
      const r = idleCheck({ since: 1000, ...shows }, 1000 + idle);
      expect([shows, idle, r]).toEqual([shows, idle, { since: 1000, close: closes }]);
    }
  });

  it('keeps a composer in use open, however long ago the user did anything, and starts the clock again', () => {
    const rows = [{ text: 'a' }, { text: ' ' }, { sending: true }, { parked: true }, { dragging: true }];
    for (const use of rows) expect([use, idleCheck({ since: 0, ...use }, 600000)]).toEqual([use, { since: 600000, close: false }]);
    // Once nothing is going on the wait counts from the last look that saw it.
    let since = 0;
    for (const [now, state] of [[400000, { text: 'draft' }], [402000, { text: '' }], [403499, {}]]) {
      const r = idleCheck({ since, ...state }, now);
      expect(r.close).toBe(false);
      since = r.since;
    }
    expect(idleCheck({ since }, 403500)).toEqual({ since: 400000, close: true });
  });
});
