import { describe, it, expect, beforeEach } from 'vitest';
import { CHIPS_KEY, DEFAULT_CHIPS, currentChips, refreshChips } from './chips.js';

function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    raw: m
  };
}

const chip = (n) => ({ label: `L${n}`, prompt: `P${n}` });

describe('suggestion chips', () => {
  let store;
  beforeEach(() => {
    store = memoryStorage();
    globalThis.window = { localStorage: store };
  });

  it('asks the program for suggestions, keeps six and caches them as {at, items}', async () => {
    const asked = [];
    const invoke = (name, args) => {
      asked.push([name, args]);
      return Promise.resolve([1, 2, 3, 4, 5, 6, 7].map(chip).concat([{ label: 'no prompt' }]));
    };
    const got = await refreshChips({ now: 1000, invoke });
    expect(asked).toEqual([['suggestions', {}]]);
    expect(got).toEqual([1, 2, 3, 4, 5, 6].map(chip));
    expect(JSON.parse(store.getItem(CHIPS_KEY))).toEqual({ at: 1000, items: [1, 2, 3, 4, 5, 6].map(chip) });
    expect(currentChips()).toEqual(got);
  });

  it('asks again only after an hour; an empty or failed answer keeps what is cached', async () => {
    store.setItem(CHIPS_KEY, JSON.stringify({ at: 0, items: [chip(1)] }));
    let calls = 0;
    const none = () => {
      calls += 1;
      return Promise.resolve([]);
    };
    expect(await refreshChips({ now: 59 * 60000, invoke: none })).toBeNull();
    expect(calls).toBe(0);
    expect(await refreshChips({ now: 60 * 60000, invoke: none })).toEqual([chip(1)]);
    expect(calls).toBe(1);
    const broken = () => Promise.reject(new Error('No LLM API key configured'));
    expect(await refreshChips({ now: 61 * 60000, invoke: broken })).toEqual([chip(1)]);
    expect(JSON.parse(store.getItem(CHIPS_KEY))).toEqual({ at: 0, items: [chip(1)] });
  });

  it('shares one request between calls made while it runs', async () => {
    let release;
    const answer = new Promise((r) => (release = r));
    let calls = 0;
    const slow = () => {
      calls += 1;
      return answer;
    };
    const a = refreshChips({ now: 5, invoke: slow });
    const b = refreshChips({ now: 5, invoke: slow });
    release([chip(9)]);
    expect(await a).toEqual([chip(9)]);
    expect(await b).toEqual([chip(9)]);
    expect(calls).toBe(1);
  });

  it('falls back to the defaults without a usable cache', () => {
    for (const text of [null, '{"at":1,"chips":[{"label":"a","prompt":"b"}]}', '{"at":"x","items":[]}', '[1,', '{"at":1,"items":[{"label":1}]}']) {
      if (text === null) store.removeItem(CHIPS_KEY);
      else store.setItem(CHIPS_KEY, text);
      expect(currentChips()).toEqual([...DEFAULT_CHIPS]);
    }
  });
});
