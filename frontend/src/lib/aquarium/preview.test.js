import { describe, it, expect } from 'vitest';
import { EV } from '../events.js';
import { previewOptions, demoEvents, createTrace, TRACE_KEPT, createPreviewHost, dictationLevel, inShell, SANDBOX_DOCK, SANDBOX_NOTES, FIRST_QUESTION } from './preview.js';

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

describe('aquarium preview', () => {
  it('with a second display, reports the pointer away 350 ms after it left home, and following makes its display home', () => {
    const emitted = [];
    const pending = [];
    const timers = { setTimeout: (fn, ms) => (pending.push({ fn, ms }), pending.length), clearTimeout: (id) => id && (pending[id - 1].fn = null) };
    const host = createPreviewHost({ options: previewOptions('?displays&bsize=640x480', { width: 800, height: 600 }), emit: (n, p) => emitted.push([n, p]), channel: () => {}, win: {}, timers });
    expect(host.handle('aquarium_screen', {})).toMatchObject({ display: 'A', width: 800 });
    expect(host.pointerTo('C')).toBe(false);
    host.pointerTo('B');
    host.pointerTo('A');
    host.pointerTo('B');
    expect(pending.map((p) => p.ms)).toEqual([350, 350]);
    for (const p of pending) p.fn?.();
    expect(emitted).toEqual([[EV.aquariumAway, { away: true }]]);
    expect(host.handle('aquarium_elsewhere', {})).toBe(true);
    expect(host.handle('aquarium_follow', { now: true })).toEqual({ display: 'B', width: 640, height: 480, notch: null, menuBar: 24 });
    expect(host.handle('aquarium_elsewhere', {})).toBe(false);
    expect(host.display()).toMatchObject({ display: 'B' });
    host.homeTo('A');
    expect(emitted.at(-1)).toEqual([EV.aquariumScreen, null]);
    expect(host.handle('aquarium_screen', {})).toMatchObject({ display: 'A' });
  });

  it('reads its choices from the address', () => {
    const size = { width: 1200, height: 800 };
    expect(previewOptions('', size)).toEqual({
      notch: { x: 500, width: 200, height: 37 },
      dock: null,
      hidden: false,
      text: 100,
      glass: false,
      speed: 1,
      push: false,
      drop: 'glass',
      clean: false,
      bg: '',
      displays: [],
      cutout: null,
      screen: { display: 'A', width: 1200, height: 800, notch: { x: 500, width: 200, height: 37 }, menuBar: 37 }
    });
    const o = previewOptions('?nonotch&dock=%7B%22kind%22%3A%22free%22%2C%22x%22%3A5%2C%22y%22%3A6%7D&hidden&text=130&glass&speed=4&push&drop=none&clean', size);
    expect(o).toMatchObject({ notch: null, dock: { kind: 'free', x: 5, y: 6 }, hidden: true, text: 130, glass: true, speed: 4, push: true, drop: 'none', clean: true });
    expect(o.screen.menuBar).toBe(24);
    expect(previewOptions('?notch=10,300,40&dock=nope', size)).toMatchObject({ notch: { x: 10, width: 300, height: 40 }, dock: null });
    expect(previewOptions('?bg=%2Fdesk.png&cutout=30', size)).toMatchObject({ bg: '/desk.png', cutout: 30 });
    expect(previewOptions('?cutout', size).cutout).toBe(37);
    const trace = createTrace();
    for (let i = 0; i < TRACE_KEPT + 5; i++) trace.add({ t: i });
    expect(trace.read()).toHaveLength(TRACE_KEPT);
    expect(trace.read(true)[0]).toEqual({ t: 5 });
    expect(trace.read()).toEqual([]);
    expect(previewOptions('?displays&bsize=640x480', size).displays).toEqual([{ display: 'B', width: 640, height: 480, notch: null, menuBar: 24 }]);
    expect(previewOptions('?displays', size).displays[0]).toMatchObject({ width: 1200, height: 800 });
    expect(inShell({})).toBe(false);
    expect(inShell({ webkit: { messageHandlers: { tarnwick: { postMessage() {} } } } })).toBe(true);
  });

  it('plays its three demo replies in turn: tools with their waits, then the words 28 ms apart', () => {
    const first = demoEvents(0, 1);
    expect(first.slice(0, 5)).toEqual([
      { wait: 0, event: { type: 'thinking' } },
      { wait: 500, event: { type: 'tool_start', id: 'tool-0', name: 'search_memory', arguments: '{}' } },
      { wait: 700, event: { type: 'tool_end', id: 'tool-0', ok: true } },
      { wait: 0, event: { type: 'tool_start', id: 'tool-1', name: 'get_chronicle', arguments: '{}' } },
      { wait: 700, event: { type: 'tool_end', id: 'tool-1', ok: true } }
    ]);
    expect(first.filter((e) => e.event.type === 'token').map((e) => e.event.text).join('')).toContain('|||');
    expect(first.at(-1)).toEqual({ wait: 28, event: { type: 'done', output_tokens: 40 } });
    expect(demoEvents(1, 1).filter((e) => e.event.type === 'tool_start').map((e) => e.event.name)).toEqual(['get_attention_context']);
    const third = demoEvents(2, 2);
    expect(third.filter((e) => e.event.type === 'token').map((e) => e.event.text).join('')).toBe(
      "On it. I'll keep an eye on it and nudge you when it moves."
    );
    expect(third[1].wait).toBe(250);
    expect(third[2].wait).toBe(14);
    expect(demoEvents(3, 1)).toEqual(demoEvents(0, 1));
    for (let n = 0; n < 50; n++) expect(dictationLevel(n, () => 0)).toBeGreaterThanOrEqual(0);
    expect(dictationLevel(0, () => 0.5)).toBeCloseTo(0.18, 12);
  });

  it('keeps the rectangles, dock, notes and chats the page gives it, and tells near and outside presses', async () => {
    const local = memoryStorage();
    const session = memoryStorage();
    const emitted = [];
    const streamed = [];
    const timers = { setTimeout: (fn) => Promise.resolve().then(fn) };
    const host = createPreviewHost({
      options: previewOptions('?speed=100', { width: 800, height: 600 }),
      emit: (n, p) => emitted.push([n, p]),
      channel: (id, m) => streamed.push([id, m]),
      win: { localStorage: local, sessionStorage: session },
      timers
    });
    host.handle('aquarium_set_hit_rects', { rects: [{ x: 10, y: 10, w: 20, h: 20 }] });
    host.handle('aquarium_set_watch_rects', { rects: [{ x: 0, y: 0, w: 100, h: 100 }] });
    host.pointerAt(50, 50);
    host.pointerAt(60, 50);
    host.pointerAt(300, 300);
    host.pointerAt(310, 300);
    expect(emitted).toEqual([
      [EV.aquariumNear, { near: true, x: 50, y: 50 }],
      [EV.aquariumNear, { near: true, x: 60, y: 50 }],
      [EV.aquariumNear, { near: false }]
    ]);
    expect(host.pressAt(15, 15)).toBe(true);
    expect(host.pressAt(200, 15)).toBe(false);
    expect(emitted.at(-1)).toEqual([EV.aquariumOutside, {}]);

    host.handle('aquarium_dock_set', { dock: { kind: 'edge', side: 'left', at: 200 } });
    expect(JSON.parse(local.getItem(SANDBOX_DOCK))).toEqual({ kind: 'edge', side: 'left', at: 200 });
    expect(host.handle('aquarium_dock_get', {})).toEqual({ kind: 'edge', side: 'left', at: 200 });
    host.handle('aquarium_notes_set', { notes: [{ id: 'n1' }] });
    expect(JSON.parse(session.getItem(SANDBOX_NOTES))).toEqual([{ id: 'n1' }]);
    host.handle('run_message_action', { action: 'open' });
    expect(host.state.actions).toEqual(['message_action:open']);
    expect(host.state.log.at(-1)).toBe('message_action:open');
    expect(host.handle('onboarding_first_exchange', {})).toEqual({ question: FIRST_QUESTION, reply: '' });
    host.state.menuChoice = 'hide';
    expect(host.handle('plugin:menu|popup', { items: [] })).toBe('hide');
    expect(() => host.handle('capture_pause', {})).toThrow('capture_pause is not part of the preview');

    host.handle('chat_history_merge', { id: 't1', body: '{"id":"t1"}' });
    expect(host.handle('chat_history_load', {})).toBe('{"quarantined":0}\n{"id":"t1"}');
    await host.handle('chat_send', { threadId: 't1', generationId: 'g1', channel: '__CHANNEL__:4' });
    expect(streamed[0]).toEqual([4, { index: 0, message: { type: 'thinking' } }]);
    expect(streamed.at(-2)).toEqual([4, { index: streamed.length - 2, message: { type: 'done', output_tokens: 40 } }]);
    expect(streamed.at(-1)).toEqual([4, { end: streamed.length - 1 }]);

    // A stopped reply ends as cancelled at its next step.
    streamed.length = 0;
    const second = host.handle('chat_send', { threadId: 't1', generationId: 'g2', channel: '__CHANNEL__:5' });
    host.handle('chat_cancel', { generationId: 'g2' });
    await second;
    expect(streamed).toEqual([
      [5, { index: 0, message: { type: 'cancelled' } }],
      [5, { end: 1 }]
    ]);
    expect(host.state.log.length).toBeLessThanOrEqual(7);

    // Another window replying on the thread, then saving to it.
    emitted.length = 0;
    host.replyElsewhere('t1');
    host.replyElsewhere('t1', false);
    expect(emitted).toEqual([
      [EV.chatLive, { version: 1, replies: [{ threadId: 't1', generationId: 'preview-elsewhere-1' }] }],
      [EV.chatLive, { version: 2, replies: [] }]
    ]);
    expect(host.handle('chat_live_replies', {})).toEqual({ version: 2, replies: [] });
    host.saveElsewhere('t1', [{ role: 'assistant', content: 'From the window.' }]);
    expect(JSON.parse(host.handle('chat_history_get', { id: 't1' }))).toMatchObject({ id: 't1', messages: [{ role: 'assistant', content: 'From the window.' }] });
    expect(emitted.at(-1)).toEqual([EV.threadUpdated, { id: 't1', from: 'window' }]);
  });

  it('writes one log line for each operation a user would see, and keeps the last seven', () => {
    const written = [];
    const shown = [];
    const win = { localStorage: memoryStorage(), sessionStorage: memoryStorage(), console: { info: (t) => written.push(t) } };
    const host = createPreviewHost({ options: previewOptions('', { width: 800, height: 600 }), emit: () => {}, channel: () => {}, win, timers: { setTimeout: () => 0 } });
    host.state.onLog = (line) => shown.push(line);
    const rows = [
      ['plugin:menu|popup', { items: [] }, 'menu'],
      ['quit_app', {}, 'quit'],
      ['copy_rich_text', { markdown: 'x' }, 'copy'],
      ['aquarium_set_capture', { on: true }, 'capture'],
      ['aquarium_set_chat_open', { open: true }, 'chat-open'],
      ['aquarium_blur', { returnFocus: true }, 'blur'],
      ['aquarium_dock_set', { dock: { kind: 'free', x: 1, y: 2 } }, 'dock'],
      ['open_settings_window', { page: 'home' }, 'dashboard'],
      ['aquarium_window_open', { thread: 't1' }, 'window'],
      ['aquarium_focus', {}, 'command:aquarium_focus'],
      ['chat_history_merge', { id: 't1', body: '{}' }, 'command:chat_history_merge'],
      ['run_message_action', { action: 'open' }, 'message_action:open'],
      // Reads and the rectangles a drop sends all the time write nothing.
      ['aquarium_screen', {}, null],
      ['aquarium_set_hit_rects', { rects: [] }, null],
      ['analytics_send', { event: 'e', properties: {} }, null],
      ['chat_history_get', { id: 't1' }, null]
    ];
    for (const [cmd, args] of rows) host.handle(cmd, args);
    const lines = rows.map(([, , line]) => line).filter((l) => l !== null);
    expect(shown).toEqual(lines);
    expect(written).toEqual(lines.map((l) => `aquarium preview: ${l}`));
    expect(host.state.log).toEqual(lines.slice(-7));
  });
});
