import { describe, it, expect } from 'vitest';
import { createThreadHistory, UNREADABLE_WARNING } from './thread_history.js';
import { INBOX_ID } from '../chat/nudges.js';

// The history with a store that keeps at most `limit` threads (the first
// ones given) and loads `stored`, or fails to when `stored` is an Error.
function harness({ threads = [], stored = [], limit = 100, legacyNotes = [], titles = {} } = {}) {
  const h = { threads, events: [], saves: [], legacyCleared: 0, asked: [] };
  h.store = {
    save: (all) => (h.saves.push(all.map((t) => t.id)), all.slice(0, limit)),
    load: async () => {
      if (stored instanceof Error) throw stored;
      return stored;
    },
    recoveryWarning: () => 'one chat was recovered',
    lastLoad: () => ({ threads: Array.isArray(stored) ? stored.length : 0, failed: 0 })
  };
  h.history = createThreadHistory({
    store: h.store,
    threads: () => h.threads,
    setThreads: (t) => (h.threads = t),
    record: (name, props) => h.events.push([name, props]),
    call: async (name, args) => {
      h.asked.push([name, args]);
      const answer = titles[args.messages[0]?.content];
      if (answer instanceof Error) throw answer;
      return answer;
    },
    legacy: { read: () => legacyNotes, clear: () => (h.legacyCleared += 1) }
  });
  return h;
}
const qa = (q) => [
  { role: 'user', content: q },
  { role: 'assistant', content: 'Sure.' }
];
const thread = (id, more = {}) => ({ id, threadId: `companion-${id}`, title: 'New chat', updatedAt: 1, messages: [], ...more });

describe("the panel's threads in the history store", () => {
  it('a save the store cut short keeps only what it kept and says how many were archived', () => {
    const h = harness({ threads: [thread('a'), thread('b'), thread('c')], limit: 2 });
    h.history.save();
    expect(h.threads.map((t) => t.id)).toEqual(['a', 'b']);
    expect(h.events).toEqual([['companion_history_archived', { archived: 1, kept: 2 }]]);
    h.history.save();
    expect(h.events.length).toBe(1);
  });

  it('loaded, the stored threads come after those made since start, and the thread on screen follows its record', async () => {
    const onScreen = thread('live', { threadId: 'companion-t', messages: [{ role: 'user', content: 'new' }], updatedAt: 9 });
    const h = harness({
      threads: [onScreen],
      stored: [thread('s1', { threadId: 'companion-t', messages: [{ role: 'user', content: 'old' }], updatedAt: 5 }), thread('s2')]
    });
    const r = await h.history.load('live');
    expect(r).toEqual({ currentId: 's1', warning: 'one chat was recovered' });
    expect(h.threads.map((t) => [t.id, t.messages.map((m) => m.content)])).toEqual([
      ['s1', ['old', 'new']],
      ['s2', []]
    ]);
    // Two records became one: the joined list is saved.
    expect(h.saves).toEqual([['s1', 's2']]);
    expect(h.events).toEqual([['companion_history_loaded', { threads: 2, failed: 0, legacy_carried: 0 }]]);
  });

  it('nothing joined, nothing is saved; an unreadable store leaves the panel its threads and a warning', async () => {
    const h = harness({ threads: [thread('a')], stored: [thread('b')] });
    await h.history.load(null);
    expect(h.saves).toEqual([]);
    const broken = harness({ threads: [thread('a')], stored: new Error('corrupt') });
    expect(await broken.history.load('a')).toEqual({ currentId: 'a', warning: UNREADABLE_WARNING });
    expect(broken.threads.map((t) => t.id)).toEqual(['a']);
  });

  it('notes kept the older ways are folded into the inbox once and their old copy cleared', () => {
    const h = harness({ threads: [thread('a')], legacyNotes: [{ id: 'n1', text: 'Old note', createdAt: 3 }] });
    h.history.foldOldNotes();
    expect(h.threads.some((t) => t.id === INBOX_ID)).toBe(true);
    expect(h.legacyCleared).toBe(1);
    expect(h.events.map(([n]) => n)).toEqual(['companion_inbox_migrated']);
    const none = harness({ threads: [thread('a')] });
    none.history.foldOldNotes();
    expect([none.legacyCleared, none.events, none.saves]).toEqual([0, [], []]);
  });

  it('a thread is titled from its first messages; a blank or failed answer leaves its title', async () => {
    const msgs = (c) => [
      { role: 'user', content: c },
      { role: 'assistant', content: 'Sure.' }
    ];
    const h = harness({
      threads: [thread('a', { messages: msgs('trip') }), thread('b', { messages: msgs('blank') }), thread('c', { messages: msgs('fails') })],
      titles: { trip: '  Lisbon trip ', blank: '   ', fails: new Error('offline') }
    });
    await h.history.title('a');
    await h.history.title('b');
    await h.history.title('c');
    await h.history.title('gone');
    expect(h.threads.map((t) => t.title)).toEqual(['Lisbon trip', 'New chat', 'New chat']);
    expect(h.threads[0].titledAt).toBeDefined();
    expect(h.saves.length).toBe(1);
    expect(h.asked[0]).toEqual(['chatTitleThread', { messages: msgs('trip') }]);
  });

  it('a thread is asked for one title at a time', async () => {
    let answer;
    const h = harness({ threads: [thread('a', { messages: qa('q') })] });
    h.history = createThreadHistory({
      store: h.store,
      threads: () => h.threads,
      setThreads: (t) => (h.threads = t),
      record: () => {},
      call: (name, args) => (h.asked.push([name, args]), new Promise((r) => (answer = r)))
    });
    const first = h.history.title('a');
    await h.history.title('a');
    expect(h.asked.length).toBe(1);
    answer('Title');
    await first;
    expect(h.threads[0].title).toBe('Title');
  });

  it('the title pass titles the newest untitled threads one after another and stops when told', async () => {
    const h = harness({
      threads: [
        thread('old', { messages: qa('o'), updatedAt: 1 }),
        thread('new', { messages: qa('n'), updatedAt: 3 }),
        thread('mid', { messages: qa('m'), updatedAt: 2 })
      ],
      titles: { o: 'Old', n: 'New', m: 'Mid' }
    });
    // What happened in turn: each title asked for, and each wait between two.
    const order = [];
    const asked = h.asked;
    h.asked = { push: (a) => (asked.push(a), order.push(a[1].messages[0].content)) };
    await h.history.titlePass(2, async () => order.push('wait'), () => false);
    expect(order).toEqual(['n', 'wait', 'm']);
    expect(h.threads.map((t) => t.title)).toEqual(['New chat', 'New', 'Mid']);

    const stopped = harness({ threads: [thread('x', { messages: qa('x') })], titles: { x: 'X' } });
    await stopped.history.titlePass(8, async () => {}, () => true);
    expect(stopped.asked).toEqual([]);
  });
});
