import { describe, it, expect } from 'vitest';
import {
  storedMessages,
  readThread,
  sessionTitle,
  saveSession,
  ageText,
  contentBlocks,
  pauseLength,
  toolLines,
  WindowChat,
  THREAD_KEY,
  SESSIONS_KEY,
  THREAD_ID_KEY
} from './window_chat.js';
import { ChatHistoryStore, desktopBackend } from '../chat/history.js';
import { expandedAt, collapsedFrom, gripFrame, nudgeHovered, debugMessage } from './quib.js';

describe('the quib window chat', () => {
  it('stores the last 60 messages cleaned, and reads a broken store as empty', () => {
    const messages = Array.from({ length: 61 }, (_, i) =>
      i % 2
        ? { role: 'assistant', content: `a${i}`, thinking: true, tools: [{ id: 'x', name: 'get_stats', status: i === 59 ? 'running' : 'done' }] }
        : { role: 'user', content: `u${i}` }
    );
    const kept = storedMessages(messages);
    expect(kept.map((m) => m.content)).toEqual(messages.slice(1).map((m) => m.content));
    expect(kept.find((m) => m.content === 'a59')).toEqual({ role: 'assistant', content: 'a59', thinking: false });
    expect(kept.find((m) => m.content === 'a57')).toEqual({ role: 'assistant', content: 'a57', thinking: false, tools: [{ id: 'x', name: 'get_stats', status: 'done' }] });
    for (const broken of ['{', '"x"', '{"a":1}', null]) expect(readThread(broken)).toEqual([]);
  });

  it('titles, saves and dates its sessions', () => {
    const cases = [
      [[], 'New chat'],
      [[{ role: 'assistant', content: 'hi' }, { role: 'user', content: ' First line\nsecond' }], 'First line'],
      [[{ role: 'user', content: 'x'.repeat(55) }], 'x'.repeat(55)],
      [[{ role: 'user', content: 'y'.repeat(56) }], 'y'.repeat(52) + '…']
    ];
    for (const [messages, title] of cases) expect(sessionTitle(messages)).toBe(title);
    let n = 0;
    const uuid = () => `id${++n}`;
    const a = saveSession([], { id: null, threadId: 't1', messages: [{ role: 'user', content: 'one' }], now: 10, uuid });
    const b = saveSession(a.sessions, { id: null, threadId: 't2', messages: [{ role: 'user', content: 'two' }], now: 20, uuid });
    const c = saveSession(b.sessions, { id: null, threadId: 't1', messages: [{ role: 'user', content: 'one' }, { role: 'assistant', content: 'ok' }], now: 30, uuid });
    expect(c.id).toBe('id1');
    expect(c.sessions.map((s) => [s.id, s.title, s.createdAt, s.updatedAt, s.messages.length, s.threadId])).toEqual([
      ['id2', 'two', 20, 20, 1, 't2'],
      ['id1', 'one', 10, 30, 2, 't1']
    ]);
    const many = Array.from({ length: 50 }, (_, i) => ({ id: `s${i}`, threadId: `t${i}`, messages: [] }));
    expect(saveSession(many, { threadId: 'new', messages: [], now: 1, uuid }).sessions.map((s) => s.id)).toEqual([`id3`, ...many.slice(0, 49).map((s) => s.id)]);
    const now = 100 * 86400000;
    expect([59e3, 60e3, 3599e3, 3600e3, 86399e3, 86400e3, 29 * 86400e3].map((d) => ageText(now - d, now))).toEqual(['now', '1m', '59m', '1h', '23h', '1d', '29d']);
    expect(ageText(now - 31 * 86400e3, now)).toBe(new Date(now - 31 * 86400e3).toLocaleDateString());
  });

  it('splits artifacts out of a reply and shows a pause by its length', () => {
    expect(contentBlocks('Here:\n[[artifact title="Chart" height="2000"]]<b>x</b>[[/artifact]] done [[artifact]]y[[/artifact]][[artifact height="12"]]z[[/artifact]]')).toEqual([
      { kind: 'text', text: 'Here:\n' },
      { kind: 'artifact', title: 'Chart', height: 800, body: '<b>x</b>' },
      { kind: 'text', text: ' done ' },
      { kind: 'artifact', title: 'Artifact', height: 240, body: 'y' },
      { kind: 'artifact', title: 'Artifact', height: 80, body: 'z' }
    ]);
    expect([null, 0, 30, 89, 90, 3599, 5400, 7200].map(pauseLength)).toEqual(['indefinite', 'indefinite', '30s', '1m', '2m', '60m', '2h', '2h']);
    const tools = [
      { id: '1', name: 'get_snapshots', arguments: '{"ids":[1,2,3]}', status: 'done' },
      { id: '2', name: 'get_snapshots', arguments: '{"ids":[4]}', status: 'done' },
      { id: '3', name: 'pause_capture', arguments: '{}', status: 'running' }
    ];
    expect(toolLines(tools)).toEqual([
      { name: 'get_snapshots', label: 'Loading snapshots', count: 4, detail: '', status: 'done' },
      { name: 'pause_capture', label: 'Pausing capture', count: 1, detail: 'indefinite', status: 'running' }
    ]);
  });

  it("says a slow endpoint's wait under the thinking mark until the answer starts, and never stores it", () => {
    const store = new Map();
    let channel = null;
    const chat = new WindowChat({
      read: (k) => store.get(k) ?? null,
      write: (k, v) => store.set(k, v),
      call: () => new Promise(() => {}),
      channel: class {
        constructor(f) {
          channel = f;
        }
      },
      setTimeout: () => {},
      random: () => 0.5,
      uuid: () => 'u-1'
    });
    expect(chat.send('Plan my day')).toBe('sent');
    const wait = 'Still waiting for your model endpoint at http://127.0.0.1:9/v1 to answer.';
    channel({ type: 'waiting', text: wait });
    expect(chat.messages.at(-1)).toEqual({ role: 'assistant', content: '', thinking: true, tools: [], waiting: wait });
    chat.store();
    expect(store.get(THREAD_KEY)).not.toContain('Still waiting');
    channel({ type: 'token', text: 'First.' });
    expect(chat.messages.at(-1).waiting).toBeUndefined();
    expect(chat.messages.at(-1).thinking).toBe(true);
  });

  it('reveals a three-beat reply as three bubbles, each after a thinking pause, and keeps the 61st message in the open chat only', async () => {
    const store = new Map([[THREAD_KEY, JSON.stringify(Array.from({ length: 60 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}` })))]]);
    const timers = [];
    let channel = null;
    const chat = new WindowChat({
      read: (k) => store.get(k) ?? null,
      write: (k, v) => store.set(k, v),
      call: (name, args) => {
        expect(name).toBe('chat_send');
        return new Promise(() => {});
      },
      channel: class {
        constructor(f) {
          channel = f;
        }
      },
      setTimeout: (f, ms) => timers.push([f, ms]),
      random: () => 0.5,
      uuid: () => 'u-1'
    });
    expect(store.get(THREAD_ID_KEY)).toBe('companion-u-1');
    expect(chat.send('Plan my day')).toBe('sent');
    channel({ type: 'token', text: 'One. ||| Two. |||' });
    channel({ type: 'token', text: ' Three.' });
    expect(chat.messages.at(-1)).toEqual({ role: 'assistant', content: '', thinking: true, tools: [] });
    channel({ type: 'done' });
    expect(chat.messages.slice(-2).map((m) => [m.content, m.thinking])).toEqual([
      ['One.', false],
      ['', true]
    ]);
    expect(timers.map((t) => t[1])).toEqual([750]);
    timers.shift()[0]();
    expect(timers.map((t) => t[1])).toEqual([750]);
    expect(chat.busy).toBe(true);
    timers.shift()[0]();
    expect(chat.messages.slice(-3).map((m) => [m.content, m.thinking])).toEqual([
      ['One.', false],
      ['Two.', false],
      ['Three.', false]
    ]);
    expect(chat.busy).toBe(false);
    expect(chat.messages).toHaveLength(64);
    const stored = JSON.parse(store.get(THREAD_KEY));
    expect(stored.map((m) => m.content)).toEqual([...chat.messages.slice(4).map((m) => m.content)]);
    expect(JSON.parse(store.get(SESSIONS_KEY)).map((s) => [s.id, s.title, s.threadId])).toEqual([['u-1', 'm0', 'companion-u-1']]);
  });
});

describe('the quib window chat and the chat history', () => {
  // The program's chat files as the desktop backend sees them, through the
  // real history store.
  function files(initial) {
    const docs = new Map(Object.entries(initial).map(([id, t]) => [id, JSON.stringify(t)]));
    const invoke = async (name, args) => {
      if (name === 'historyLoad') return [JSON.stringify({ quarantined: 0 }), ...docs.values()].join('\n');
      if (name === 'historyMerge' || name === 'historySave') return docs.set(args.id, args.body), args.body;
      if (name === 'historyDelete' || name === 'historyArchive') return docs.delete(args.id), null;
      throw new Error(name);
    };
    return { docs, store: new ChatHistoryStore(desktopBackend({ invoke, merge: true }), { flushDelayMs: 0 }) };
  }
  const long = Array.from({ length: 70 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `p${i}`, tools: [] }));
  const older = { id: 'p1', title: 'Garden plans', createdAt: 1000, updatedAt: 2000, threadId: 'companion-p1', messages: long };
  const inbox = { id: 'inbox', title: 'Inbox', createdAt: 500, updatedAt: 3000, messages: [{ role: 'assistant', content: 'A nudge' }] };

  it('lists the conversations of the chat files and of an earlier list in the page, saves into the files, and cuts none', async () => {
    const { docs, store: history } = files({ p1: older, inbox });
    const page = new Map([[SESSIONS_KEY, JSON.stringify([{ id: 'q1', threadId: 'companion-q1', title: 'Old quib chat', createdAt: 10, updatedAt: 3500, messages: [{ role: 'user', content: 'old quib chat' }] }])]]);
    history.legacy = { read: () => JSON.parse(page.get(SESSIONS_KEY)), clear: () => page.set(SESSIONS_KEY, '[]') };
    let channel = null;
    const timers = [];
    const chat = new WindowChat({
      history,
      read: (k) => page.get(k) ?? null,
      write: (k, v) => page.set(k, v),
      call: () => new Promise(() => {}),
      channel: class {
        constructor(f) {
          channel = f;
        }
      },
      setTimeout: (f) => timers.push(f),
      uuid: () => 'u-2',
      now: () => 9000
    });
    await chat.loaded;
    expect(chat.sessions.map((s) => [s.id, s.title])).toEqual([['q1', 'Old quib chat'], ['p1', 'Garden plans']]);
    await history.flush();
    // The earlier list is in the files now, and gone from the page.
    expect(JSON.parse(docs.get('q1')).messages).toEqual([{ role: 'user', content: 'old quib chat' }]);
    expect(page.get(SESSIONS_KEY)).toBe('[]');

    // The panel's conversation opens whole and goes on here, in its file.
    expect(chat.switchTo('p1')).toBe(true);
    expect(chat.messages).toHaveLength(70);
    chat.send('And the roses?');
    channel({ type: 'token', text: 'Prune them in March.' });
    channel({ type: 'done' });
    await history.flush();
    const saved = JSON.parse(docs.get('p1'));
    expect(saved.messages).toHaveLength(72);
    expect(saved.title).toBe('Garden plans');
    expect(saved.messages.slice(-2).map((m) => m.content)).toEqual(['And the roses?', 'Prune them in March.']);
    // The inbox this chat does not show is kept.
    expect([...docs.keys()].sort()).toEqual(['inbox', 'p1', 'q1']);
    expect(chat.sessions.some((s) => s.id === 'inbox')).toBe(false);
  });
});

describe('the quib window as it grows', () => {
  const bounds = { x: 0, y: 0, width: 1280, height: 800 };
  it('rises from the quib, kept on screen; comes back to where a moved panel was; resizes from its grip', () => {
    expect(expandedAt({ x: 1100, y: 680 }, 'left', bounds)).toEqual({ x: 812, y: 192 });
    expect(expandedAt({ x: 40, y: 680 }, 'right', bounds)).toEqual({ x: 40, y: 192 });
    // A quib near the top: the panel is moved down to stay 8 px inside.
    expect(expandedAt({ x: 40, y: 100 }, 'right', bounds)).toEqual({ x: 40, y: 8 });
    expect(collapsedFrom({ x: 812, y: 192 }, { width: 360, height: 560 }, 'left')).toEqual({ x: 1100, y: 680 });
    const start = { x: 812, y: 192, width: 360, height: 560 };
    expect(gripFrame(start, -40, 20)).toEqual({ width: 400, height: 540, x: 772, y: 212 });
    expect(gripFrame(start, 500, 500)).toEqual({ width: 220, height: 300, x: 952, y: 452 });
  });
  it('counts the pointer within 4 px of the open pill or the pinging pip as hovering', () => {
    const pill = { left: 100, top: 100, right: 200, bottom: 130 };
    const pip = { left: 10, top: 10, right: 20, bottom: 20 };
    const cases = [
      ['open', { x: 96, y: 115 }, true],
      ['open', { x: 95, y: 115 }, false],
      ['open', { x: 150, y: 134 }, true],
      ['pinging', { x: 150, y: 115 }, false],
      ['pinging', { x: 24, y: 6 }, true],
      ['popping', { x: 150, y: 115 }, false]
    ];
    for (const [state, p, want] of cases) expect(nudgeHovered(state, p, pill, pip), `${state} ${p.x},${p.y}`).toBe(want);
    expect(debugMessage('', '', { id: 'd1', now: 0 })).toEqual({ id: 'd1', text: 'Debug: tap me to open the chat.', source: 'debug', createdAt: '1970-01-01T00:00:00.000Z' });
    expect(debugMessage('Hi', 'test', { id: 'd2', now: 0 })).toEqual({ id: 'd2', text: 'Hi', source: 'test', createdAt: '1970-01-01T00:00:00.000Z' });
  });
});
