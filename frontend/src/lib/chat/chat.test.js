import { describe, it, expect, vi } from 'vitest';
import { toWire, sendChat } from './send.js';
import { ChatHistoryStore, recoveryText } from './history.js';
import { cleanTitle, renameThread, defaultTitle, wantsAutoTitle, applyAutoTitle } from './titles.js';
import { groupToolSteps, stepSummary, toolLabel, toolRows } from './tools.js';
import { searchThreads, highlight, snippet, ageLabel } from './search.js';
import { cardPages, holdMs, pageIndex, addNote, noteView, noteLabel, cardHtml } from './nudges.js';
import { Turns, snapshotMessages, FIRST_BEAT_MS, BEAT_MS } from './turns.js';
import { referralCheck, emailsIn, firstExchangeMayAnswer, scriptedAnswer } from './referral.js';

describe('sending', () => {
  it('quotes an attachment, keeps only the question of a private one, and sends the last 60', async () => {
    expect(toWire({ role: 'user', content: 'what is this?', attachment: 'a\nb\nc' })).toEqual({
      role: 'user',
      content: 'Selected text:\n> a\n> b\n> c\n\nwhat is this?'
    });
    expect(toWire({ role: 'user', content: 'q', attachment: 'secret', attachmentPrivate: true }).remember).toBe('q');
    expect(toWire({ role: 'user', content: 'q', attachment: '  ' })).toEqual({ role: 'user', content: 'q' });

    const invoke = vi.fn().mockResolvedValue(null);
    class FakeChannel {
      toJSON() {
        return '__CHANNEL__:1';
      }
    }
    const msgs = Array.from({ length: 75 }, (_, i) => ({ role: 'user', content: String(i) }));
    await sendChat(msgs, 'companion-x', () => {}, 'g1', { invoke, channel: FakeChannel });
    const [name, args] = invoke.mock.calls[0];
    expect(name).toBe('chatSend');
    expect(args.messages).toHaveLength(60);
    expect(args.messages[0].content).toBe('15');
    expect(args).toMatchObject({ threadId: 'companion-x', generationId: 'g1' });
  });
});

describe('titles', () => {
  it('cleans, renames and titles threads', () => {
    const long = 'x'.repeat(50) + '\n\n' + 'y'.repeat(50);
    expect(cleanTitle(long)).toBe('x'.repeat(50) + ' ' + 'y'.repeat(29));
    expect(Array.from(cleanTitle('😀'.repeat(90)))).toHaveLength(80);
    const threads = [{ id: 'a', title: 'Old' }];
    expect(renameThread(threads, 'b', 'x').outcome).toBe('unknown-thread');
    expect(renameThread(threads, 'a', '  Old ').outcome).toBe('kept');
    const r = renameThread(threads, 'a', ' New   name ');
    expect(r.outcome).toBe('renamed');
    expect(r.thread).toEqual({ id: 'a', title: 'New name', titledByUser: true });
    expect(applyAutoTitle(r.thread, 'Auto', 4)).toBe(r.thread);

    expect(defaultTitle([])).toBe('New chat');
    expect(defaultTitle([{ role: 'assistant', content: 'hi' }, { role: 'user', content: '**Bold** *move*\n  on' }])).toBe(
      'Bold move on'
    );
    expect(defaultTitle([{ role: 'user', content: 'a'.repeat(40) }])).toBe('a'.repeat(27) + '…');

    const talk = [
      { role: 'user', content: 'q' },
      { role: 'assistant', content: 'a' }
    ];
    const cases = [
      [{ id: 't', messages: talk }, true],
      [{ id: 't', messages: talk, titledAt: 2, title: 'Short' }, false],
      [{ id: 't', messages: [...talk, ...talk, ...talk, ...talk], titledAt: 2, title: 'Short' }, true],
      [{ id: 't', messages: talk, titledAt: 4, title: 'x'.repeat(35) }, true],
      [{ id: 't', messages: talk, titledByUser: true }, false],
      [{ id: 'inbox', messages: talk }, false],
      [{ id: 't', messages: [talk[0]] }, false]
    ];
    for (const [thread, want] of cases) expect(wantsAutoTitle(thread)).toBe(want);
  });
});

describe('tool steps', () => {
  it('merges consecutive calls and keeps a failure visible', () => {
    const calls = [
      { id: '1', name: 'search_memory', status: 'done' },
      { id: '2', name: 'search_memory', status: 'done' },
      { id: '3', name: 'search_memory', status: 'done' },
      { id: '4', name: 'get_chronicle', status: 'done' }
    ];
    expect(stepSummary(groupToolSteps(calls))).toBe('Searched memories ×3 · Read the chronicle');
    expect(
      groupToolSteps([
        { name: 'search_wiki', status: 'error' },
        { name: 'search_wiki', status: 'done' }
      ])
    ).toEqual([{ name: 'search_wiki', count: 2, status: 'error' }]);
    expect(toolLabel('create_reminder', true)).toBe('Using create reminder');
    expect(toolLabel('create_reminder', false)).toBe('Create reminder');

    const rows = toolRows([
      { name: 'search_memory', arguments: '{"query":"alpha"}', status: 'done' },
      { name: 'search_memory', arguments: 'not json', status: 'done' },
      { name: 'search_memory', arguments: '{"query":"beta"}', status: 'running' },
      { name: 'get_snapshots', arguments: '{"ids":[1,2,3,4,5]}', status: 'done' }
    ]);
    expect(rows).toEqual([
      { name: 'search_memory', label: 'Searching memories', count: 3, detail: 'beta', status: 'running' },
      { name: 'get_snapshots', label: 'Loading snapshots', count: 5, detail: '', status: 'done' }
    ]);
  });
});

describe('search', () => {
  const now = Date.UTC(2026, 0, 10);
  const threads = [
    { id: 'a', title: 'Café plans', updatedAt: now, messages: [{ role: 'user', content: 'Book the cafe for Friday' }] },
    { id: 'b', title: 'Other', updatedAt: now - 86400000 * 5, messages: [{ role: 'user', content: 'friday only' }] },
    { id: 'c', title: 'None', updatedAt: now, messages: [{ role: 'user', content: 'nothing here' }] }
  ];
  it('needs every token, ranks title hits first and folds accents', () => {
    const r = searchThreads(threads, 'cafe friday', now);
    expect(r.map((x) => x.thread.id)).toEqual(['a']);
    expect(searchThreads(threads, 'FRIDAY', now).map((x) => x.thread.id)).toEqual(['a', 'b']);
    expect(searchThreads(threads, '   ', now)).toEqual([]);
  });
  it('highlights hits and cuts snippets around the first one', () => {
    expect(highlight('Book the cafe', 'CAFE book')).toEqual([
      { text: 'Book', hit: true },
      { text: ' the ', hit: false },
      { text: 'cafe', hit: true }
    ]);
    const text = 'x'.repeat(100) + ' needle ' + 'y'.repeat(200);
    const s = snippet(text, 'needle');
    expect(s.startsWith('…')).toBe(true);
    expect(s.endsWith('…')).toBe(true);
    expect(s.slice(1, -1)).toHaveLength(120);
    expect(s.indexOf('needle')).toBe(1 + 36);
    expect([ageLabel(now - 30000, now), ageLabel(now - 5 * 60000, now), ageLabel(now - 3 * 3600000, now)]).toEqual([
      'now',
      '5m',
      '3h'
    ]);
  });
});

describe('nudges', () => {
  it('pages long cards, holds by tier and turns pages on attended time', () => {
    expect(cardPages('Short tip', 'feature_tip')).toEqual(['Short tip']);
    const long = 'First sentence is here. ' + 'word '.repeat(40) + 'end. Third one!';
    const pages = cardPages(long, 'meeting_prep');
    expect(pages.length).toBeGreaterThan(1);
    for (const p of pages) expect(p.length).toBeLessThanOrEqual(120);
    expect(pages.join(' ').replace(/\s+/g, ' ')).toBe(long.trim().replace(/\s+/g, ' '));
    expect(holdMs('meeting_prep', 3)).toBe(30000);
    expect(holdMs('feature_tip', 5)).toBe(30000);
    expect(holdMs('update', 1)).toBe(20000);
    expect([pageIndex(5999, 3), pageIndex(6000, 3), pageIndex(99999, 3)]).toEqual([0, 1, 2]);
    expect(cardHtml('<img src=x onerror=alert(1)> **hi**')).toBe(
      '&lt;img src=x onerror=alert(1)&gt; <strong>hi</strong>'
    );
  });

  it('collects notes in the inbox, once for a repeated tip, at most 200 messages', () => {
    let threads = [];
    const note = { text: 'Drink water', source: 'tip', createdAt: 1 };
    ({ threads } = addNote(threads, note));
    let r = addNote(threads, { ...note, createdAt: 2 });
    expect(r.added).toBe(false);
    expect(r.changed).toBe(false); // still unread: nothing to change
    threads = r.threads;
    expect(threads[0].messages).toHaveLength(1);
    expect(threads[0].unreadCount).toBe(1);

    r = addNote(threads, { text: 'One|||Two', source: 'morning_brief', createdAt: 3, cta: { label: 'Go', page: 'x' } }, {
      flyoutOpen: true
    });
    const inbox = r.threads[0];
    expect(inbox.unreadCount).toBe(0);
    const notes = noteView(inbox);
    expect(notes.map((n) => n.messages.map((m) => m.content))).toEqual([['One', 'Two'], ['Drink water']]);
    expect(notes[0].messages[1].cta).toEqual({ label: 'Go', page: 'x' });
    expect(noteLabel(notes[0])).toBe('Morning brief');
    expect(noteLabel(notes[1])).toBe('Tip');

    let many = r.threads;
    for (let i = 0; i < 210; i++) many = addNote(many, { text: `n${i}`, source: 'tip', createdAt: 10 + i }).threads;
    expect(many[0].messages).toHaveLength(200);
    expect(many[0].messages[199].content).toBe('n209');
  });
});

describe('history store', () => {
  function backend(docs = [], quarantined = 0) {
    const b = {
      docs: new Map(docs.map((d) => [JSON.parse(d).id, d])),
      calls: [],
      failNext: 0,
      async load() {
        return { documents: [...this.docs.values(), 'not json'], quarantined };
      },
      async save(id, body) {
        this.calls.push(['save', id]);
        if (this.failNext > 0) {
          this.failNext -= 1;
          throw new Error('disk full');
        }
        this.docs.set(id, body);
      },
      async remove(id) {
        this.calls.push(['remove', id]);
        this.docs.delete(id);
      },
      async archive(id) {
        this.calls.push(['archive', id]);
        this.docs.delete(id);
      }
    };
    return b;
  }
  const noTimers = { setTimeout: () => 1, clearTimeout: () => {} };

  it('counts unreadable threads and keeps the newest first', async () => {
    const b = backend([JSON.stringify({ id: 'a', updatedAt: 1 }), JSON.stringify({ id: 'b', updatedAt: 2 })], 1);
    const s = new ChatHistoryStore(b, { ...noTimers });
    const threads = await s.load();
    expect(threads.map((t) => t.id)).toEqual(['b', 'a']);
    expect(s.recoveryWarning()).toBe(recoveryText(2));
    expect(recoveryText(1)).toBe('One saved chat could not be read. Your other chats were recovered.');
    expect(s.lastLoad().unreadable).toBe(2);
  });

  it('archives what the limit trims, deletes what the caller removed, and writes only the last copy', async () => {
    const b = backend();
    const s = new ChatHistoryStore(b, { limit: 2, keep: (t) => t.id === 'inbox', ...noTimers });
    await s.load();
    const t1 = { id: 'old', updatedAt: 1 };
    const t2 = { id: 'mid', updatedAt: 2 };
    const inbox = { id: 'inbox', updatedAt: 0 };
    s.save([inbox, t2, t1]);
    await s.flush();
    expect(b.calls).toEqual([
      ['save', 'inbox'],
      ['save', 'mid'],
      ['save', 'old'],
      ['archive', 'old']
    ]);
    b.calls = [];
    // A thread never stored and removed again causes no call.
    s.save([inbox, t2, { id: 'fleeting', updatedAt: 9 }]);
    s.save([inbox, t2]);
    const t2b = { ...t2, title: 'v2' };
    s.save([inbox, t2b]);
    const t2c = { ...t2, title: 'v3' };
    s.save([inbox, t2c]);
    s.save([inbox]);
    await s.flush();
    expect(b.calls).toEqual([
      ['save', 'mid'],
      ['remove', 'mid']
    ]);
    expect(JSON.parse(b.docs.get('inbox') ?? 'null')).toEqual(inbox);
  });

  it('keeps a failed write queued, says so, and retries with a growing delay', async () => {
    const b = backend();
    const delays = [];
    const statuses = [];
    const s = new ChatHistoryStore(b, {
      setTimeout: (_fn, ms) => {
        delays.push(ms);
        return delays.length;
      },
      clearTimeout: () => {},
      onStatus: (t) => statuses.push(t)
    });
    await s.load();
    b.failNext = 2;
    s.save([{ id: 'a', updatedAt: 1 }]);
    await s.flush();
    await s.flush();
    expect(s.hasPending('a')).toBe(true);
    await s.flush();
    expect(s.has('a')).toBe(true);
    expect(statuses).toEqual([
      'Chat changes could not be saved. Keep this window open and copy any important text.',
      'Chat changes could not be saved. Keep this window open and copy any important text.',
      ''
    ]);
    expect(delays.slice(1)).toEqual([1000, 2000]);
  });

  it('after a wipe it forgets what it stored and writes the chats saved from then on', async () => {
    const b = backend([JSON.stringify({ id: 'old', updatedAt: 1 })]);
    const scheduled = [];
    const s = new ChatHistoryStore(b, { setTimeout: (fn) => scheduled.push(fn), clearTimeout: () => {} });
    await s.load();
    s.save([{ id: 'old', updatedAt: 1 }, { id: 'queued', updatedAt: 2 }]);
    s.reset();
    b.docs.clear();
    b.calls = [];
    s.save([{ id: 'new', updatedAt: 3 }]);
    expect(scheduled.length).toBeGreaterThan(0);
    await s.flush();
    expect(b.calls).toEqual([['save', 'new']]);
    expect([...b.docs.keys()]).toEqual(['new']);
  });
});

describe('turns', () => {
  function harness() {
    const sends = [];
    const timers = [];
    const finished = [];
    const t = new Turns({
      send: (messages, threadId, onMessage, generationId) =>
        new Promise((resolve, reject) => sends.push({ messages, onMessage, generationId, resolve, reject })),
      cancel: vi.fn().mockResolvedValue(null),
      threadId: () => 'companion-1',
      finished: (f) => finished.push(f),
      setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
      clearTimeout: () => {}
    });
    return { t, sends, timers, finished };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('says whom it waits for while the first answer is late, until the answer begins', async () => {
    const { t, sends } = harness();
    t.submit('hello');
    await tick();
    const on = sends[0].onMessage;
    expect([t.thinking, t.waiting]).toEqual([true, '']);
    on({ type: 'waiting', text: 'Still waiting for your model endpoint at http://m/v1 to answer.' });
    expect([t.thinking, t.waiting]).toEqual([true, 'Still waiting for your model endpoint at http://m/v1 to answer.']);
    on({ type: 'token', text: 'Here.' });
    expect(t.waiting).toBe('');
    on({ type: 'done', output_tokens: 1 });
    sends[0].resolve(null);
    await tick();
    expect(t.messages.map((m) => m.content)).toEqual(['hello', 'Here.']);
  });

  it('cuts beats at the separator, also across tokens, and a tool before text makes a placeholder', async () => {
    const { t, sends } = harness();
    t.submit('hello');
    await tick();
    const on = sends[0].onMessage;
    on({ type: 'tool_start', id: 'x', name: 'search_memory', arguments: '{}' });
    expect(t.messages[1]).toMatchObject({ role: 'assistant', content: '', tools: [{ status: 'running' }] });
    on({ type: 'tool_end', id: 'x', ok: true });
    on({ type: 'token', text: 'First.|' });
    on({ type: 'token', text: '||Second.|||' });
    on({ type: 'done', output_tokens: 5 });
    sends[0].resolve(null);
    await tick();
    expect(t.messages.map((m) => m.content)).toEqual(['hello', 'First.', 'Second.']);
    expect(t.messages[1].tools[0].status).toBe('done');
    expect(t.sending).toBe(false);
  });

  it('shows the beat being written as it grows, holding back what may start a separator', async () => {
    const { t, sends } = harness();
    t.submit('hello');
    await tick();
    const on = sends[0].onMessage;
    const shown = () => t.messages.slice(1).map((m) => m.content);
    const steps = [
      ['You ', ['You']],
      ['wrote', ['You wrote']],
      [' it.|', ['You wrote it.']],
      ['|', ['You wrote it.']],
      ['|Then', ['You wrote it.', 'Then']],
      [' a | pipe', ['You wrote it.', 'Then a | pipe']],
      [' and ||', ['You wrote it.', 'Then a | pipe and']],
      ['| ', ['You wrote it.', 'Then a | pipe and']],
      ['Last', ['You wrote it.', 'Then a | pipe and', 'Last']]
    ];
    for (const [text, want] of steps) {
      on({ type: 'token', text });
      expect(shown(), JSON.stringify(text)).toEqual(want);
    }
    expect(t.thinking).toBe(false);
    on({ type: 'done' });
    sends[0].resolve(null);
    await tick();
    expect(shown()).toEqual(['You wrote it.', 'Then a | pipe and', 'Last']);
  });

  it('queues while a reply runs, waits after an error, and shows the error in the conversation', async () => {
    const { t, sends } = harness();
    t.submit('one');
    expect(t.submit('two')).toBe('queued');
    await tick();
    sends[0].onMessage({ type: 'token', text: 'partial' });
    sends[0].onMessage({ type: 'error', message: 'model unreachable' });
    sends[0].resolve(null);
    await tick();
    // What had streamed stays, with the error under it.
    expect(t.messages.at(-1).content).toBe('partial\n\n_Error: model unreachable_');
    expect(t.queue).toHaveLength(1);
    expect(sends).toHaveLength(1);
    // The next user action sends the queue.
    t.submit('');
    await tick();
    expect(sends).toHaveLength(2);
    sends[1].onMessage({ type: 'done' });
    sends[1].resolve(null);
    await tick();
    expect(t.queue).toHaveLength(0);
  });

  it('stop finishes the turn locally when the cancel is never confirmed', async () => {
    const { t, sends, timers } = harness();
    t.submit('long one');
    await tick();
    sends[0].onMessage({ type: 'token', text: 'Going' });
    expect(t.stop()).toBe(true);
    const grace = timers.find((x) => x.ms === 2000);
    grace.fn();
    expect(t.sending).toBe(false);
    expect(t.messages.at(-1).content).toBe('Going');
  });

  it('a detached reply keeps writing into its own thread', async () => {
    const delivered = [];
    const { t, sends } = harness();
    t.d.detached = () => 'thread-1';
    t.d.deliverDetached = (id, beats) => delivered.push([id, beats]);
    t.submit('question');
    await tick();
    sends[0].onMessage({ type: 'token', text: 'A|||B' });
    t.detach();
    t.show([]);
    sends[0].onMessage({ type: 'token', text: ' and C' });
    sends[0].onMessage({ type: 'done' });
    sends[0].resolve(null);
    await tick();
    expect(delivered).toEqual([['thread-1', ['B and C']]]);
    expect(t.messages).toEqual([]);
  });
});

describe('written answers and invitations', () => {
  const harness = (threadId = () => 'companion-1') => {
    const timers = [];
    const finished = [];
    const sends = [];
    const t = new Turns({
      send: (messages) => new Promise(() => sends.push(messages)),
      threadId,
      finished: (f) => finished.push(f),
      setTimeout: (fn, ms) => timers.push({ fn, ms }),
      clearTimeout: () => {}
    });
    return { t, timers, finished, sends };
  };
  const welcome = [{ role: 'assistant', content: 'Hi!', source: 'welcome' }];

  it('shows the written answer beat by beat after its pauses, saves once and then sends what was queued', async () => {
    const { t, timers, finished, sends } = harness();
    t.show(welcome);
    expect(t.script('  What do you know about me? ', 'Quite a bit. ||| You write a lot.|||  |||Ask away.')).toBe(true);
    expect(t.messages.map((m) => [m.role, m.content])).toEqual([['assistant', 'Hi!'], ['user', 'What do you know about me?']]);
    expect([t.sending, t.thinking]).toEqual([true, true]);
    expect(t.submit('and more?')).toBe('queued');
    const seen = [];
    for (const want of [FIRST_BEAT_MS, BEAT_MS, BEAT_MS]) {
      const next = timers.shift();
      expect(next.ms).toBe(want);
      next.fn();
      seen.push([t.messages.at(-1).content, t.thinking]);
    }
    // The last beat ends the answer and the queued question goes out at once.
    expect(seen).toEqual([['Quite a bit.', false], ['You write a lot.', false], ['and more?', true]]);
    expect(t.messages.slice(2).map((m) => [m.role, m.content, m.source])).toEqual([
      ['assistant', 'Quite a bit.', undefined],
      ['assistant', 'You write a lot.', undefined],
      ['assistant', 'Ask away.', undefined],
      ['user', 'and more?', undefined]
    ]);
    expect(finished).toEqual([{ failed: false, touch: true, title: false }]);
    // The queued question armed its watchdog, nothing else.
    expect(timers.map((x) => x.ms)).toEqual([120000]);
    await new Promise((r) => setTimeout(r, 0));
    expect(sends.map((m) => m.at(-1).content)).toEqual(['and more?']);
  });

  it('stops the written answer when another thread is opened, and Stop has nothing to cancel', () => {
    let thread = 'companion-1';
    const { t, timers, finished } = harness(() => thread);
    t.show(welcome);
    t.script('q', 'One.|||Two.');
    expect(t.stop()).toBe(false);
    timers.shift().fn();
    thread = 'companion-2';
    t.show([]);
    timers.shift().fn();
    expect(t.messages).toEqual([]);
    expect(timers).toEqual([]);
    expect(finished).toEqual([]);
    // Left by a detach (a new chat): the question is kept in its thread.
    const other = harness();
    const kept = [];
    other.t.d.detached = () => kept.push(other.t.messages.map((m) => m.content)) && 'rec-1';
    other.t.show(welcome);
    other.t.script('q', 'One.');
    other.t.detach();
    other.timers.shift().fn();
    expect(kept).toEqual([['Hi!', 'q']]);
    expect(other.t.detachedBuffers.size).toBe(0);
    expect(other.t.sending).toBe(false);
  });

  it('answers only the question it was written for, in the welcome thread before the user spoke', () => {
    const ex = { question: 'What do you know about me?', reply: 'Plenty.' };
    const cases = [
      [ex, 'what do you know about me?  ', 'Plenty.'],
      [ex, 'What do you know about me', null],
      [{ question: '', reply: 'x' }, '', null],
      [{ question: 'q', reply: '  ' }, 'q', null],
      [null, 'q', null]
    ];
    for (const [e, text, want] of cases) expect(scriptedAnswer(e, text), JSON.stringify([e, text])).toBe(want);
    expect(firstExchangeMayAnswer(welcome)).toBe(true);
    expect(firstExchangeMayAnswer([...welcome, { role: 'user', content: 'hi' }])).toBe(false);
    expect(firstExchangeMayAnswer([{ role: 'assistant', content: 'Hi!' }])).toBe(false);
    expect(firstExchangeMayAnswer([])).toBe(false);
  });

  it('counts the addresses given in answer to an invitation, once per load', () => {
    expect(emailsIn('Ana@Example.com, bo.b+x@mail.co.uk and ana@example.com; not@this or @that.com')).toEqual([
      'ana@example.com',
      'bo.b+x@mail.co.uk'
    ]);
    const check = referralCheck();
    const invite = [{ role: 'assistant', content: 'Know anyone?', source: 'referral_invite' }];
    expect(check([{ role: 'assistant', content: 'x' }], 'a@b.io')).toBe(null);
    expect(check(invite, 'nobody yet')).toBe(null);
    expect(check(invite, 'try A@B.io and c_d@e-f.org')).toEqual({ email_count: 2, emails: ['a@b.io', 'c_d@e-f.org'] });
    expect(check(invite, 'x@y.io')).toBe(null);
  });
});

describe('the page copy of the messages', () => {
  it('keeps the objects of unchanged messages and copies the changed ones', () => {
    const tools = [{ id: 'a', name: 'search', status: 'running' }];
    const live = [
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'One.', tools },
      { role: 'assistant', content: 'Two.', tools: [] }
    ];
    const first = snapshotMessages([], live);
    expect(first).toEqual(live);
    expect(first[1]).not.toBe(live[1]);
    expect(first[1].tools[0]).not.toBe(tools[0]);

    const cases = [
      ['nothing changed', () => {}, []],
      ['a beat grew', (m) => (m[2].content = 'Two, three.'), [2]],
      ['a tool finished', (m) => (m[1].tools[0].status = 'done'), [1]],
      ['a tool was added', (m) => m[1].tools.push({ id: 'b', name: 'x', status: 'running' }), [1]],
      ['a member appeared', (m) => (m[0].thinking = true), [0]],
      ['a message was added', (m) => m.push({ role: 'assistant', content: 'Four.' }), [3]]
    ];
    let shown = first;
    for (const [what, change, changed] of cases) {
      change(live);
      const next = snapshotMessages(shown, live);
      expect(next, what).toEqual(live);
      next.forEach((m, i) => {
        if (changed.includes(i)) expect(m, `${what}: ${i}`).not.toBe(shown[i]);
        else expect(m, `${what}: ${i}`).toBe(shown[i]);
      });
      shown = next;
    }
  });
});
