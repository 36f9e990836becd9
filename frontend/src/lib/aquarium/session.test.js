import { describe, it, expect, vi, afterEach } from 'vitest';
import { AquariumSession, watchLiveReplies, submitRule, heldValid } from './session.js';
import { freshId } from './notes.js';

// A history kept in memory and a chat whose replies the test streams.
function rig() {
  const saved = [];
  const backend = {
    load: async () => ({ documents: [], quarantined: 0 }),
    save: async (id, body) => saved.push({ id, body: JSON.parse(body) }),
    remove: async () => {},
    archive: async () => {}
  };
  const streams = [];
  const cancelled = [];
  const session = new AquariumSession(() => {}, {
    backend,
    send: (messages, threadId, onMessage, generationId) =>
      new Promise((resolve) => streams.push({ messages, threadId, onMessage, generationId, end: resolve })),
    cancel: (g) => cancelled.push(g)
  });
  return { session, saved, streams, cancelled };
}

// Lets the promise chains of a send or a stream event run.
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('aquarium session', () => {
  it('a reply that ends after the user left its thread is recorded as detached, one with no token count not at all', async () => {
    const recorded = [];
    let clock = 1000;
    const streams = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
      send: (messages, threadId, onMessage) => new Promise((resolve) => streams.push({ onMessage, end: resolve })),
      record: (name, props) => recorded.push([name, props]),
      now: () => clock
    });
    await session.load();
    session.send('Where is the museum?');
    await settle();
    clock += 300;
    streams[0].onMessage({ type: 'token', text: 'In the ' });
    session.startNew();
    clock += 200;
    streams[0].onMessage({ type: 'token', text: 'harbour.' });
    streams[0].onMessage({ type: 'done', output_tokens: 4 });
    streams[0].end();
    await settle();
    session.send('And the castle?');
    await settle();
    streams[1].onMessage({ type: 'token', text: 'On the hill.' });
    streams[1].onMessage({ type: 'done' });
    streams[1].end();
    await settle();
    expect(recorded.filter(([n]) => n !== 'companion_chat_send')).toEqual([
      ['companion_assistant_reply', { latency_ms: 500, first_token_ms: 300, output_tokens: 4, reply_chars: 15, tool_count: 0, had_attachment: false, detached: true }]
    ]);
  });

  it('each surface logs a send that throws and a refresh that fails under its own name, and the reply shows the error', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const make = (logs) =>
      new AquariumSession(() => {}, {
        backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
        send: () => Promise.reject(new Error('channel closed')),
        getThread: () => Promise.reject(new Error('daemon away')),
        ...(logs ? { logs } : {})
      });
    for (const [logs, sendLine, refreshLine] of [
      [null, 'aquarium: send failed: channel closed', 'aquarium: thread refresh failed: daemon away'],
      [{ refresh: 'Chat window: refresh failed', send: 'Chat window: send failed' }, 'Chat window: send failed: channel closed', 'Chat window: refresh failed: daemon away']
    ]) {
      warn.mockClear();
      const session = make(logs);
      await session.load();
      session.send('Hello?');
      await settle();
      await settle();
      expect(session.messages.map((m) => [m.role, m.content, m.error === true])).toEqual([
        ['user', 'Hello?', false],
        ['assistant', "Couldn't reach Tarnwick. Try again in a moment.", true]
      ]);
      expect(session.sending).toBe(false);
      await session.reload('t-9');
      expect(warn.mock.calls.map((c) => c[0])).toEqual([sendLine, refreshLine]);
    }
    warn.mockRestore();
  });

  it('a finished reply is saved in its thread', async () => {
    const { session, saved, streams } = rig();
    await session.load();
    session.send('Where is the museum?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'In the harbour.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    await session.store.flush();
    expect(session.threads.map((t) => t.messages.map((m) => m.content))).toEqual([['Where is the museum?', 'In the harbour.']]);
    expect(saved.at(-1).body.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
  });

  it('a wipe during a reply cancels it, and what arrives afterwards is neither shown nor saved', async () => {
    const { session, saved, streams, cancelled } = rig();
    await session.load();
    session.send('First question');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'Done.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    session.send('Second question');
    await settle();
    streams[1].onMessage({ type: 'token', text: 'Half an ans' });
    await session.store.flush();
    const savesBefore = saved.length;
    expect(savesBefore).toBeGreaterThan(0);
    session.reset();
    await settle();
    expect(cancelled).toEqual([streams[1].generationId]);
    expect(session.messages).toEqual([]);
    expect(session.sending).toBe(false);
    expect(session.threads).toEqual([]);
    streams[1].onMessage({ type: 'token', text: 'wer.' });
    streams[1].onMessage({ type: 'done' });
    streams[1].end();
    await settle();
    await session.store.flush();
    expect(saved.length).toBe(savesBefore);
    expect(session.messages).toEqual([]);
    expect(session.threads).toEqual([]);
    // The next question starts a thread of its own.
    session.send('After the wipe');
    await settle();
    expect(streams[2].threadId).not.toBe(streams[1].threadId);
    expect(streams[2].messages.map((m) => m.content)).toEqual(['After the wipe']);
  });
});

describe('aquarium session, deleting a thread', () => {
  it('deleting the thread being answered cancels the reply, and its late end does not bring the thread back', async () => {
    const { session, saved, streams, cancelled } = rig();
    await session.load();
    session.send('First question');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'Done.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    const id = session.threads[0].id;
    session.send('Second question');
    await settle();
    expect(session.remove(id)).toBe(true);
    await settle();
    expect(cancelled).toEqual([streams[1].generationId]);
    streams[1].onMessage({ type: 'token', text: 'Late.' });
    streams[1].onMessage({ type: 'done' });
    streams[1].end();
    await settle();
    await session.store.flush();
    expect(session.threads).toEqual([]);
    expect(saved.filter((c) => c.body.messages.some((m) => m.content === 'Late.'))).toEqual([]);
    expect(session.remove(id)).toBe(false);
  });
});

describe('aquarium session, coming back', () => {
  it('a conversation closed 29 minutes ago shows its last 8 messages again; after 31 a new one starts; a closed conversation with a question is flushed to memory', async () => {
    let now = 1_000_000;
    const flushed = [];
    const streams = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
      send: (messages, threadId, onMessage) => new Promise((end) => streams.push({ onMessage, end })),
      flushRecent: (id) => flushed.push(id),
      now: () => now
    });
    await session.load();
    for (let i = 1; i <= 5; i++) {
      session.send(`Question ${i}?`);
      await new Promise((r) => setTimeout(r, 0));
      streams[i - 1].onMessage({ type: 'token', text: `Answer ${i}.` });
      streams[i - 1].onMessage({ type: 'done' });
      streams[i - 1].end();
      await new Promise((r) => setTimeout(r, 0));
    }
    const first = session.threadId;
    // Closed: the bubbles leave the view, the thread stays open.
    session.closeConversation();
    session.dropBubbles();
    await new Promise((r) => setTimeout(r, 0));
    expect(flushed).toEqual([first]);
    now += 29 * 60 * 1000;
    expect(await session.resume()).toBe(false);
    expect(session.threadId).toBe(first);
    const view = () => session.bubbles.map((b) => [b.text, b.restored === true, b.hidden === true]);
    expect(view()).toEqual([
      ['Question 1?', false, true],
      ['Answer 1.', false, true],
      ...[2, 3, 4, 5].flatMap((i) => [
        [`Question ${i}?`, true, false],
        [`Answer ${i}.`, true, false]
      ])
    ]);
    // Shown, they are not brought back again.
    expect(await session.resume()).toBe(false);
    expect(view().filter(([, restored]) => restored).length).toBe(8);
    session.closeConversation();
    session.dropBubbles();
    now += 31 * 60 * 1000;
    expect(await session.resume()).toBe(true);
    expect(session.threadId).not.toBe(first);
    expect(session.messages).toEqual([]);
    // Nothing asked: nothing to flush.
    session.closeConversation();
    await new Promise((r) => setTimeout(r, 0));
    expect(flushed).toEqual([first, first]);
    // A new chat started from a conversation with a question flushes that one.
    session.send('And tomorrow?');
    await new Promise((r) => setTimeout(r, 0));
    const second = session.threadId;
    session.startNew();
    await new Promise((r) => setTimeout(r, 0));
    expect(flushed).toEqual([first, first, second]);
  });
});

describe('aquarium session, the onboarding welcome', () => {
  afterEach(() => vi.useRealTimers());

  it("the onboarding's own first question is answered with its canned reply, beat by beat, and nothing goes to the model", async () => {
    vi.useFakeTimers();
    const recorded = [];
    const sends = [];
    const saved = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async (id, body) => saved.push(JSON.parse(body)), remove: async () => {}, archive: async () => {} },
      send: (...a) => (sends.push(a), new Promise(() => {})),
      firstExchange: async () => ({ question: 'Hi Tarnwick! What can you do?', reply: 'I remember. ||| I write for you. ||| What are you on today?' }),
      record: (name, props) => recorded.push([name, props])
    });
    await session.load();
    await vi.advanceTimersByTimeAsync(0);
    session.addReply(['Hi! Nice to meet you.'], 'w', 'welcome');
    expect(session.isWelcome()).toBe(true);
    expect(session.send('  hi tarnwick! what can you do? ')).toBe(true);
    expect(session.sending).toBe(true);
    expect(session.send('another')).toBe(false);
    await vi.advanceTimersByTimeAsync(699);
    expect(session.messages.map((m) => m.content)).toEqual(['Hi! Nice to meet you.', 'hi tarnwick! what can you do?']);
    await vi.advanceTimersByTimeAsync(1);
    expect(session.messages.at(-1).content).toBe('I remember.');
    await vi.advanceTimersByTimeAsync(2400);
    expect(session.messages.slice(2).map((m) => m.content)).toEqual(['I remember.', 'I write for you.', 'What are you on today?']);
    expect(session.sending).toBe(false);
    expect(sends).toEqual([]);
    expect(recorded).toEqual([
      ['companion_chat_send', { has_attachment: false, attachment_chars: 0, question_chars: 29, message_count: 2 }],
      ['onboarding_first_question_sent', { prompt_matched: true }]
    ]);
    await vi.advanceTimersByTimeAsync(100);
    await session.store.flush();
    expect(saved.at(-1).messages.map((m) => [m.role, m.source ?? null])).toEqual([
      ['assistant', 'welcome'],
      ['user', null],
      ['assistant', null],
      ['assistant', null],
      ['assistant', null]
    ]);
    // Past the welcome, questions go to the model.
    session.send('What is on today?');
    await vi.advanceTimersByTimeAsync(0);
    expect(sends).toHaveLength(1);
  });

  it('another first question on the welcome thread goes to the model and is counted as not the suggested one', async () => {
    const recorded = [];
    const sends = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
      send: (...a) => (sends.push(a), new Promise(() => {})),
      firstExchange: async () => ({ question: 'Hi Tarnwick! What can you do?', reply: 'Canned.' }),
      record: (name, props) => recorded.push([name, props])
    });
    await session.load();
    await new Promise((r) => setTimeout(r, 0));
    session.addReply(['Hi!'], 'w', 'welcome');
    session.send('Tell me a joke');
    await new Promise((r) => setTimeout(r, 0));
    expect(sends).toHaveLength(1);
    expect(recorded).toEqual([
      ['companion_chat_send', { has_attachment: false, attachment_chars: 0, question_chars: 14, message_count: 2 }],
      ['onboarding_first_question_sent', { prompt_matched: false }]
    ]);
  });
});

describe('aquarium session, replies written elsewhere', () => {
  it("another window's reply on the open thread shows as under way until its messages arrive, and Stop cancels it", async () => {
    const timers = [];
    const getThread = vi.fn();
    const cancelled = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
      send: () => new Promise(() => {}),
      cancel: (g) => cancelled.push(g),
      getThread,
      setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
      clearTimeout: (i) => (timers[i] = null)
    });
    await session.load();
    const t = session.threadId;
    const live = (version, ...replies) => session.setLiveReplies({ version, replies });

    live(2, { threadId: 'another-thread', generationId: 'g1' });
    expect(session.othersReplying).toBe(false);
    live(3, { threadId: t, generationId: 'g2' });
    expect([session.elsewhere?.generationId, session.othersReplying]).toEqual(['g2', true]);
    // An older list changes nothing; so does one that is not a list.
    live(1);
    session.setLiveReplies(null);
    expect(session.elsewhere?.generationId).toBe('g2');

    session.stop();
    await settle();
    expect(cancelled).toEqual(['g2']);

    // The reply ended there: still under way here for 2 s, or until its messages come.
    live(4);
    expect([session.elsewhere, session.othersReplying]).toEqual([null, true]);
    expect(timers.at(-1).ms).toBe(2000);
    timers.at(-1).fn();
    expect(session.othersReplying).toBe(false);

    live(5, { threadId: t, generationId: 'g3' });
    live(6);
    expect(session.othersReplying).toBe(true);
    session.threads = [{ id: t, threadId: t, messages: [{ role: 'user', content: 'Hi' }] }];
    session.turns.show([{ role: 'user', content: 'Hi' }]);
    session.chatOpen = true;
    getThread.mockResolvedValue(JSON.stringify({ id: t, threadId: t, messages: [{ role: 'user', content: 'Hi' }, { role: 'assistant', content: 'Hello.' }] }));
    await session.reload(t);
    expect(session.messages.map((m) => m.content)).toEqual(['Hi', 'Hello.']);
    expect(session.othersReplying).toBe(false);
  });

  it('its own reply is not one written elsewhere', async () => {
    const { session, streams } = rig();
    await session.load();
    session.send('Where is the museum?');
    await settle();
    session.setLiveReplies({ version: 1, replies: [{ threadId: session.threadId, generationId: streams[0].generationId }] });
    expect([session.elsewhere, session.othersReplying]).toEqual([null, false]);
  });
});

describe('following the replies written anywhere', () => {
  it('asks for the current list once, then hears every change, and stops hearing', async () => {
    let heard = null;
    let unlistened = 0;
    const got = [];
    const stop = watchLiveReplies((s) => got.push(s?.version), {
      ask: async () => ({ version: 3, replies: [] }),
      listen: (name, cb) => {
        heard = { name, cb };
        return () => unlistened++;
      }
    });
    expect(heard.name).toBe('tarnwick:chat-live');
    await settle();
    heard.cb({ payload: { version: 4, replies: [] } });
    expect(got).toEqual([3, 4]);
    stop();
    expect(unlistened).toBe(1);
    // An answer that comes after the stop is not passed on.
    const late = [];
    let answer;
    watchLiveReplies((s) => late.push(s), { ask: () => new Promise((r) => (answer = r)), listen: () => () => {} })();
    await settle();
    answer({ version: 9, replies: [] });
    await settle();
    expect(late).toEqual([]);
  });
});

describe("the composer's submit rule", () => {
  it.each([
    ['', false, true, 'nothing'],
    ['   ', true, true, 'nothing'],
    ['Book it', false, true, 'send'],
    ['Book it', true, true, 'hold'],
    ['Book it', true, false, 'nothing']
  ])('%j with busy %s and a thread open %s: %s', (text, busy, threadOpen, want) => {
    expect(submitRule({ text, busy, threadOpen })).toBe(want);
  });
  it('a held message stands only on its thread and while the composer still says it', () => {
    const held = { threadId: 't1', text: 'Book it' };
    expect([heldValid(held, 't1', 'Book it'), heldValid(held, 't2', 'Book it'), heldValid(held, 't1', 'Book it!'), heldValid(null, 't1', '')]).toEqual([
      true,
      false,
      false,
      false
    ]);
  });
});

describe('the waiting notes', () => {
  // A session whose notes are kept by the test; each save is the list then.
  function notesRig({ stored = [], load = null, save = null, now = 10_000_000 } = {}) {
    const saves = [];
    const errors = [];
    const events = [];
    const session = new AquariumSession(() => {}, {
      backend: { load: async () => ({ documents: [], quarantined: 0 }), save: async () => {}, remove: async () => {}, archive: async () => {} },
      notes: {
        load: load ?? (async () => stored),
        save: save ?? (async (list) => saves.push(list.map((n) => n.id)))
      },
      onError: (text) => errors.push(text),
      analytics: (name, props) => events.push([name, props]),
      surface: 'drop',
      now: () => now
    });
    return { session, saves, errors, events };
  }

  it('read back, expired notes are recorded and dropped, repeats of a waiting one too; the rest wait before those delivered meanwhile', async () => {
    const { session, saves, events } = notesRig({
      stored: [
        { id: 'a', text: 'Invoice 42 is open', source: 'agent', receivedAt: 9_990_000, tags: { tour_day: 2 } },
        { id: 'old', text: 'Yesterday', source: 'team', receivedAt: 1_000 },
        { id: 'dup', text: 'Standup in 5', source: 'meeting_prep', receivedAt: 9_990_000 },
        { id: 'x', text: '   ' }
      ]
    });
    session.deliver({ id: 'n', text: ' Standup in 5 ', source: 'meeting_prep' });
    await session.restore();
    await settle();
    expect(session.note.id).toBe('n');
    expect(session.unread.map((n) => n.id)).toEqual(['a']);
    // Nothing was kept before the notes were read; then once, shown first.
    expect(saves).toEqual([['n', 'a']]);
    expect(events).toEqual([
      ['nudge_delivered', { surface: 'drop', source: 'meeting_prep', text_len: 12, panel_expanded: false, repeat: false }],
      ['aquarium_unread_expired', { surface: 'drop', source: 'team', tier: 'daily', while_closed: true }]
    ]);
  });

  it('the same text from the same source again keeps one note and counts as a repeat; a 21st unread one pushes out the oldest', async () => {
    const { session, events } = notesRig();
    await session.restore();
    session.deliver({ text: 'Standup in 5', source: 'meeting_prep' });
    session.deliver({ text: 'Standup in 5 ', source: 'meeting_prep' });
    expect(session.waitingCount).toBe(1);
    expect(events.map(([, p]) => p.repeat)).toEqual([false, true]);
    for (let i = 1; i <= 21; i++) session.receive({ id: `u${i}`, text: `Note ${i}`, source: 'tip' });
    expect(session.unread.map((n) => n.id)).toEqual(Array.from({ length: 20 }, (_, i) => `u${i + 2}`));
    // Health notes are not counted when delivered; a note without a source is a tip.
    events.length = 0;
    session.deliver({ text: 'Memory is paused', source: 'health' });
    session.deliver({ text: 'No source here' });
    expect(events).toEqual([['nudge_delivered', { surface: 'drop', source: 'unknown', text_len: 14, panel_expanded: false, repeat: false }]]);
    expect(session.unread.at(-1)).toMatchObject({ text: 'No source here', source: null, tier: 'tip' });
  });

  it('folds, shows the next unread, dismisses, drops a source, expires and clears, each change kept', async () => {
    let clock = 10_000_000;
    const saves = [];
    const events = [];
    const session = new AquariumSession(() => {}, {
      notes: { load: async () => [], save: async (list) => saves.push(list.map((n) => n.id)) },
      analytics: (name, props) => events.push([name, props]),
      now: () => clock
    });
    await session.restore();
    session.receive({ id: 'a', text: 'A', source: 'health' });
    session.receive({ id: 'b', text: 'B', source: 'agent' });
    session.receive({ id: 'c', text: 'C', source: 'health' });
    session.foldNote(true);
    expect([session.note, session.unread.map((n) => n.id)]).toEqual([null, ['b', 'c', 'a']]);
    expect(session.showNextUnread().id).toBe('b');
    expect(session.waitingFrom('health').id).toBe('c');
    session.dismissFrom('health');
    expect([session.note.id, session.unread]).toEqual(['b', []]);
    session.dismiss(session.note);
    session.receive({ id: 'd', text: 'D', source: 'tip' });
    session.receive({ id: 'e', text: 'E', source: 'tip' });
    clock += 3_600_000;
    expect(session.expireNotes()).toEqual(['e']);
    session.clearNotes();
    await settle();
    expect(saves).toEqual([['a'], ['a', 'b'], ['a', 'b', 'c'], ['b', 'c', 'a'], ['b', 'c', 'a'], ['b'], [], ['d'], ['d', 'e'], ['d'], []]);
    expect(events).toEqual([
      ['aquarium_unread_shown', { source: 'agent', tier: 'daily', waiting: 2 }],
      ['aquarium_unread_expired', { source: 'tip', tier: 'tip', while_closed: false }],
      ['aquarium_notifications_cleared', { count: 1, showing: true }]
    ]);
  });

  it('says why the notes could not be read or kept, and loses none it has', async () => {
    const { session, errors } = notesRig({ load: async () => Promise.reject(new Error('permission denied')), save: async () => Promise.reject(new Error('disk full')) });
    await session.restore();
    session.receive({ id: 'a', text: 'A', source: 'tip' });
    await settle();
    expect(errors).toEqual(["Couldn't read waiting messages: permission denied", "Couldn't keep waiting messages: disk full"]);
    expect(session.note.id).toBe('a');
  });

  it('delete all data empties the waiting notes and keeps that, also when the notes were still being read', async () => {
    let answer;
    const saves = [];
    const session = new AquariumSession(() => {}, {
      notes: { load: () => new Promise((r) => (answer = r)), save: async (list) => saves.push(list.map((n) => n.id)) }
    });
    const restoring = session.restore();
    session.receive({ id: 'a', text: 'A', source: 'tip' });
    session.reset();
    answer([{ id: 'b', text: 'B', source: 'tip', receivedAt: Date.now() }]);
    await restoring;
    await settle();
    expect(session.waiting()).toEqual([]);
    expect(saves.at(-1)).toEqual([]);
  });
});

describe('a thread kept one at a time (the drop)', () => {
  // Threads stored by the test as the program would: a save answers the
  // stored thread, with what was written there meanwhile kept.
  function remoteRig({ saveFails = null, title = async () => 'Museum hours' } = {}) {
    const stored = new Map();
    const saves = [];
    const errors = [];
    const streams = [];
    const titled = [];
    const session = new AquariumSession(() => {}, {
      threads: {
        get: async (id) => stored.get(id) ?? null,
        save: async (thread) => {
          saves.push(thread);
          if (saveFails) throw new Error(saveFails);
          const merged = { ...thread, updatedAt: 42 };
          stored.set(thread.id, merged);
          return merged;
        }
      },
      title: async (messages) => (titled.push(messages), title(messages)),
      onError: (text) => errors.push(text),
      send: (messages, threadId, onMessage) => new Promise((resolve) => streams.push({ onMessage, end: resolve }))
    });
    return { session, stored, saves, errors, streams, titled };
  }

  it('a finished reply is saved merged, the stored fields come back, and the thread is titled from its first messages', async () => {
    const { session, stored, saves, streams, titled } = remoteRig();
    session.send('When does the museum open?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'At ten.' });
    streams[0].onMessage({ type: 'done', output_tokens: 3 });
    streams[0].end();
    await settle();
    await settle();
    await settle();
    const id = session.threadId;
    expect(titled).toEqual([[{ role: 'user', content: 'When does the museum open?' }, { role: 'assistant', content: 'At ten.' }]]);
    expect(saves.map((t) => [t.title, t.messages.length, t.unread, t.unreadCount])).toEqual([
      ['When does the museum open?', 1, false, 0],
      ['When does the museum open?', 2, false, 0],
      ['Museum hours', 2, false, 0]
    ]);
    expect(stored.get(id)).toMatchObject({ id, threadId: id, title: 'Museum hours', titledAt: 2, updatedAt: 42 });
    expect(session.threads.find((t) => t.id === id)).toMatchObject({ title: 'Museum hours', titledAt: 2, updatedAt: 42 });
  });

  it('says why a chat could not be saved, and the conversation stays on screen', async () => {
    const { session, errors, streams } = remoteRig({ saveFails: 'disk full' });
    session.send('Hello?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'Hi.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    await settle();
    expect(errors[0]).toBe("Couldn't save this chat: disk full");
    expect(errors.every((e) => e === "Couldn't save this chat: disk full")).toBe(true);
    expect(session.messages.map((m) => m.content)).toEqual(['Hello?', 'Hi.']);
  });

  it('shown again within the half hour, the thread is read as stored: what another window added comes back, a read that fails shows the copy at hand, and one deleted elsewhere with a question is forgotten', async () => {
    let now = 1_000_000;
    const stored = new Map();
    const streams = [];
    let reads = 'ok';
    const session = new AquariumSession(() => {}, {
      threads: {
        get: async (id) => {
          if (reads === 'fail') throw new Error('no answer');
          return stored.get(id) ?? null;
        },
        save: async (t) => (stored.set(t.id, t), t)
      },
      send: (messages, threadId, onMessage) => new Promise((end) => streams.push({ onMessage, end })),
      flushRecent: () => {},
      now: () => now
    });
    session.send('What is on today?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'A quiet day.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    const first = session.threadId;
    const shown = () => session.bubbles.filter((b) => !b.hidden).map((b) => [b.role, b.text, b.restored === true]);
    const close = () => {
      session.closeConversation();
      session.dropBubbles();
    };
    // The chat window answered a question of its own on the thread meanwhile.
    close();
    const doc = stored.get(first);
    stored.set(first, { ...doc, messages: [...doc.messages, { id: 'w1', role: 'user', content: 'And tomorrow?' }, { id: 'w2', role: 'assistant', content: 'Rain.' }] });
    now += 29 * 60 * 1000;
    expect(await session.resume()).toBe(false);
    expect([session.threadId, shown()]).toEqual([
      first,
      [
        ['user', 'What is on today?', true],
        ['assistant', 'A quiet day.', true],
        ['user', 'And tomorrow?', true],
        ['assistant', 'Rain.', true]
      ]
    ]);
    // A read that fails: the copy at hand comes back.
    close();
    reads = 'fail';
    expect(await session.resume()).toBe(false);
    expect(shown().map(([, text]) => text)).toEqual(['What is on today?', 'A quiet day.', 'And tomorrow?', 'Rain.']);
    // Deleted elsewhere: forgotten, and a new conversation starts.
    close();
    reads = 'ok';
    stored.delete(first);
    now += 60 * 1000;
    expect(await session.resume()).toBe(true);
    expect(session.threadId).not.toBe(first);
    expect(session.messages).toEqual([]);
  });

  it("an answer is merged into the thread as stored: after the question's last place, or appended with it", async () => {
    const cases = [
      { meanwhile: (q) => [{ role: 'user', content: 'Earlier' }, q, { role: 'assistant', content: 'From the window.' }], want: ['Earlier', 'Q?', 'A.', 'From the window.'] },
      { meanwhile: () => [{ role: 'user', content: 'Only this' }], want: ['Only this', 'Q?', 'A.'] }
    ];
    for (const { meanwhile, want } of cases) {
      const { session, stored, saves, streams } = remoteRig();
      session.send('Q?');
      await settle();
      const id = session.threadId;
      expect(id).toMatch(/^companion-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      const [q] = stored.get(id).messages;
      stored.set(id, { ...stored.get(id), messages: meanwhile(q) });
      streams[0].onMessage({ type: 'token', text: 'A.' });
      streams[0].onMessage({ type: 'done' });
      streams[0].end();
      await settle();
      await settle();
      expect(saves[1].messages.map((m) => m.content)).toEqual(want);
      expect(stored.get(id).messages.map((m) => m.content)).toEqual(want);
    }
  });

  it("a note's beats become bubbles named after the note and the beat's place", async () => {
    const { session } = remoteRig();
    await session.restore();
    session.receive({ id: 'n7', text: 'First.|||Second.|||Third.', source: 'feature_release', cta: { label: 'Go', page: 'review' } });
    await session.replyTo(session.note);
    expect(session.bubbles.map((b) => [b.id, b.text, b.cta ?? null])).toEqual([
      ['n7:0', 'First.', null],
      ['n7:1', 'Second.', null],
      ['n7:2', 'Third.', { label: 'Go', page: 'review' }]
    ]);
  });

  it('every message made here carries a fresh id and its time; messages kept before they had ids load and are saved as they were', async () => {
    let now = 5000;
    const { session, stored, saves, streams } = remoteRig();
    session.now = () => now;
    // A thread kept by an older version: no ids, no times.
    stored.set('t-old', { id: 't-old', threadId: 't-old', title: 'Trains', messages: [{ role: 'user', content: 'Yes' }, { role: 'assistant', content: 'Booked.' }] });
    await session.open('t-old');
    session.chatOpen = true;
    session.send('Yes');
    await settle();
    now = 6000;
    streams[0].onMessage({ type: 'token', text: 'Booked.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    await settle();
    const [q, a] = saves.at(-1).messages.slice(2);
    expect(saves.at(-1).messages).toEqual([
      { role: 'user', content: 'Yes' },
      { role: 'assistant', content: 'Booked.' },
      { id: q.id, role: 'user', content: 'Yes', createdAt: 5000 },
      { id: a.id, role: 'assistant', content: 'Booked.', createdAt: 6000 }
    ]);
    expect(q.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a.id).not.toBe(q.id);
    // The same words again are messages of their own: the thread as stored
    // keeps both exchanges.
    expect(stored.get('t-old').messages.map((m) => m.content)).toEqual(['Yes', 'Booked.', 'Yes', 'Booked.']);
  });

  it('without UUIDs a fresh id is "aq-", the time, "-" and eight base-36 characters', () => {
    const cases = [() => undefined, () => { throw new Error('no crypto'); }, () => ''];
    for (const uuid of cases) expect(freshId(1234, uuid)).toMatch(/^aq-1234-[0-9a-z]{8}$/);
    expect(freshId(1234, () => 'u-1')).toBe('u-1');
  });

  it('a reply of two beats streamed token by token: the first stops streaming and is stamped done as the separator arrives, the second when the reply ends', async () => {
    let now = 100;
    const { session, streams } = remoteRig();
    session.now = () => now;
    session.send('Plan?');
    await settle();
    const view = () => session.bubbles.filter((b) => b.role === 'assistant').map((b) => [b.text, b.streaming, b.doneAt ?? null]);
    streams[0].onMessage({ type: 'token', text: 'First ' });
    expect(view()).toEqual([['First', true, null]]);
    now = 200;
    streams[0].onMessage({ type: 'token', text: 'step.|' });
    streams[0].onMessage({ type: 'token', text: '||Then' });
    expect(view()).toEqual([
      ['First step.', false, 200],
      ['Then', true, null]
    ]);
    now = 300;
    streams[0].onMessage({ type: 'token', text: ' rest.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    expect(view()).toEqual([
      ['First step.', false, 200],
      ['Then rest.', false, 300]
    ]);
    expect(session.bubbles.slice(1).map(({ id: _i, createdAt: _c, ...b }) => b)).toEqual([
      { role: 'assistant', text: 'First step.', tools: [], thinking: false, streaming: false, error: false, doneAt: 200 },
      { role: 'assistant', text: 'Then rest.', tools: [], thinking: false, streaming: false, error: false, doneAt: 300 }
    ]);
    // What the bubbles show is not what the thread keeps.
    expect(Object.keys(session.stored()[1]).sort()).toEqual(['content', 'createdAt', 'id', 'role']);
  });

  it('an error ends the beat it reaches: its message after the text so far, or alone; a send that fails keeps what was said; the thread keeps the mark', async () => {
    const cases = [
      { said: 'Half an', end: (st) => st.onMessage({ type: 'error', message: 'The model stopped.' }), want: 'Half an\n\nThe model stopped.' },
      { said: null, end: (st) => st.onMessage({ type: 'error', message: 'The model stopped.' }), want: 'The model stopped.' },
      { said: 'Half an', end: (st) => st.fail(new Error('channel closed')), want: 'Half an' },
      { said: null, end: (st) => st.fail(new Error('channel closed')), want: "Couldn't reach Tarnwick. Try again in a moment." }
    ];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const { said, end, want } of cases) {
      const streams = [];
      const session = new AquariumSession(() => {}, {
        threads: { get: async () => null, save: async (t) => t },
        send: (messages, threadId, onMessage) => new Promise((resolve, reject) => streams.push({ onMessage, fail: reject })),
        title: null
      });
      session.send('Q?');
      await settle();
      if (said) streams[0].onMessage({ type: 'token', text: said });
      end(streams[0]);
      await settle();
      expect([session.sending, session.bubbles.map((b) => [b.role, b.text, b.error === true])]).toEqual([
        false,
        [
          ['user', 'Q?', false],
          ['assistant', want, true]
        ]
      ]);
      expect(session.stored()[1]).toEqual({ id: expect.any(String), role: 'assistant', content: want, error: true, createdAt: expect.any(Number) });
    }
    warn.mockRestore();
  });

  it('a send while a reply is written here is not taken: nothing is queued and nothing goes to the model after the reply', async () => {
    const { session, streams } = remoteRig();
    expect(session.send('First?')).toBe(true);
    await settle();
    expect([session.send('Second?'), session.send('   ')]).toEqual([false, false]);
    streams[0].onMessage({ type: 'token', text: 'One.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    await settle();
    expect([streams.length, session.bubbles.map((b) => b.text)]).toEqual([1, ['First?', 'One.']]);
  });

  it('another window\'s save is shown only in an open chat that shows bubbles', async () => {
    const cases = [
      { open: false, shown: [{ role: 'user', content: 'Hi' }], want: ['Hi'] },
      { open: true, shown: [], want: [] },
      { open: true, shown: [{ role: 'user', content: 'Hi' }], want: ['Hi', 'Hello.'] }
    ];
    for (const { open, shown, want } of cases) {
      const { session, stored } = remoteRig();
      const id = session.threadId;
      session.threads = [{ id, threadId: id, messages: [{ role: 'user', content: 'Hi' }] }];
      session.turns.show(shown.map((m) => ({ ...m })));
      session.chatOpen = open;
      stored.set(id, { id, threadId: id, messages: [{ role: 'user', content: 'Hi' }, { role: 'assistant', content: 'Hello.' }] });
      await session.reload(id);
      expect(session.bubbles.map((b) => b.text)).toEqual(want);
      expect(session.threads[0].messages.length).toBe(2);
    }
  });

  it('a note answered without a thread becomes a new thread of its beats that remembers the note', async () => {
    const { session, saves } = remoteRig();
    await session.restore();
    session.receive({ id: 'n1', text: 'Your review is due.|||It takes ten minutes.', source: 'feature_release', cta: { label: 'Start it', page: 'review' } });
    await session.replyTo(session.note);
    await settle();
    expect(session.waiting()).toEqual([]);
    expect(saves.map((t) => ({ fromNote: t.fromNote, title: t.title, messages: t.messages }))).toEqual([
      {
        fromNote: 'n1',
        title: 'Your review is due.',
        messages: [
          { id: 'n1:0', role: 'assistant', content: 'Your review is due.', source: 'feature_release', createdAt: expect.any(Number) },
          { id: 'n1:1', role: 'assistant', content: 'It takes ten minutes.', cta: { label: 'Start it', page: 'review' }, createdAt: expect.any(Number) }
        ]
      }
    ]);
  });

  it('a note opened in the chat window names its thread: the one stored, or a new one of its beats saved first; the drop\'s conversation stays', async () => {
    const { session, stored, saves } = remoteRig();
    await session.restore();
    stored.set('t-old', { id: 't-old', threadId: 't-old', title: 'Invoices', messages: [{ role: 'user', content: 'Invoices?' }] });
    const shownKey = session.threadId;
    session.receive({ id: 'n1', text: 'Invoice 42 is open', source: 'agent', thread: 't-old' });
    expect(await session.threadFor(session.note)).toBe('t-old');
    session.receive({ id: 'n2', text: 'Your review is due.|||It takes ten minutes.', source: 'feature_release', cta: { label: 'Start it', page: 'review' } });
    const made = await session.threadFor(session.note);
    expect(session.waiting()).toEqual([]);
    expect(stored.get(made)).toMatchObject({
      id: made,
      threadId: made,
      fromNote: 'n2',
      title: 'Your review is due.',
      messages: [
        { role: 'assistant', content: 'Your review is due.', source: 'feature_release' },
        { role: 'assistant', content: 'It takes ten minutes.', cta: { label: 'Start it', page: 'review' } }
      ]
    });
    expect(saves.map((t) => t.id)).toEqual([made]);
    expect([session.threadId, session.messages]).toEqual([shownKey, []]);
  });

  it('a wipe while a title is asked for leaves the title unused', async () => {
    let answer;
    const { session, saves, streams } = remoteRig({ title: () => new Promise((r) => (answer = r)) });
    session.send('Hello?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'Hi.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    session.reset();
    answer('Greetings');
    await settle();
    await settle();
    expect(saves.map((t) => t.title)).toEqual(['Hello?', 'Hello?']);
  });
});

describe('a thread kept in the chat window\'s store', () => {
  it('after a change of its own the window reads the thread back as stored, with what the drop wrote meanwhile, and tells the others', async () => {
    const docs = new Map();
    const notified = [];
    const session = new AquariumSession(() => {}, {
      backend: {
        load: async () => ({ documents: [...docs.values()].map((d) => JSON.stringify(d)), quarantined: 0 }),
        save: async (id, body) => docs.set(id, JSON.parse(body)),
        remove: async () => {},
        archive: async () => {}
      },
      // What the program stores is the window's copy merged with the drop's message.
      getThread: async (id) => {
        const d = docs.get(id);
        return d ? JSON.stringify({ ...d, messages: [...d.messages, { role: 'assistant', content: 'Written at the drop.' }] }) : null;
      },
      from: 'w1',
      notify: (id, from) => notified.push([id, from])
    });
    docs.set('t1', { id: 't1', threadId: 't1', title: 'Plans', createdAt: 1, updatedAt: 1, messages: [{ role: 'user', content: 'Plans?' }] });
    await session.load();
    expect(session.rename('t1', 'Weekend plans')).toBe(true);
    await settle();
    await settle();
    expect(notified).toEqual([['t1', 'w1']]);
    expect(session.threads.find((t) => t.id === 't1')).toMatchObject({
      title: 'Weekend plans',
      messages: [{ role: 'user', content: 'Plans?' }, { role: 'assistant', content: 'Written at the drop.' }]
    });
  });
});
