// The drop's page opened in a plain browser, without the desktop program:
// a preview to look at and try the drop. A host of the page's own answers
// every command the page sends (the rectangles it reports are kept, its dock
// and notes go to the browser's storage, its chats to memory) and a demo
// responder plays the assistant's side, so that nothing leaves the page.
import { EV } from '../events.js';

export const SANDBOX_DOCK = 'tarnwick.aquarium.sandboxDock';
export const SANDBOX_NOTES = 'tarnwick.aquarium.sandboxNotes';
export const FIRST_QUESTION = 'Hi Tarnwick! What can you do?';
export const SUGGESTIONS = Object.freeze([
  { label: 'Catch me up', prompt: 'Catch me up on what I was doing this afternoon.', source: 'agent' },
  { label: 'Loose ends', prompt: 'What loose ends should I not forget from today?', source: 'agent' }
]);
const LOG_KEPT = 7;
// Calls a drop makes all the time (reads, rectangles, the event plumbing,
// analytics) or that have a log word of their own: no "command" line.
const UNLOGGED = new Set([
  'aquarium_active', 'aquarium_screen', 'aquarium_elsewhere', 'aquarium_follow', 'aquarium_set_hit_rects',
  'aquarium_set_watch_rects', 'aquarium_dock_get', 'aquarium_notes_get', 'aquarium_notes_set', 'aquarium_glass_supported',
  'aquarium_glass', 'aquarium_window_visible', 'seconds_since_last_input', 'generate_chat_suggestions',
  'plugin:event|listen', 'plugin:event|unlisten', 'plugin:event|emit', 'analytics_send', 'flags_panel',
  'analytics_distinct_id', 'analytics_launch_properties', 'auth_status_local',
  'chat_history_load', 'chat_history_get', 'chat_live_replies',
  'aquarium_set_capture', 'aquarium_set_chat_open', 'aquarium_blur', 'aquarium_dock_set', 'aquarium_window_open',
  'aquarium_window_close', 'aquarium_window_focus', 'open_settings_window', 'quit_app', 'play_nudge_cue',
  'copy_rich_text', 'run_message_action', 'plugin:menu|popup'
]);

/** Whether the page runs inside the desktop program (its bridge is there). */
export function inShell(win = globalThis.window) {
  return typeof win?.webkit?.messageHandlers?.tarnwick?.postMessage === 'function';
}

function number(v, fallback) {
  const n = Number(v);
  return v !== null && v !== '' && Number.isFinite(n) ? n : fallback;
}

export const AWAY_MS = 350;

// The second display of a preview with `displays`: `bsize` (WxH) or the window's size, no notch.
function secondDisplay(bsize, size) {
  const m = /^(\d+)x(\d+)$/.exec(bsize ?? '');
  const [width, height] = m ? [Number(m[1]), Number(m[2])] : [size.width, size.height];
  return { display: 'B', width, height, notch: null, menuBar: 24 };
}

/** The preview's choices from the address's query (`search`) and the window's size. */
export function previewOptions(search, { width, height }) {
  const q = new URLSearchParams(search);
  let notch = null;
  if (!q.has('nonotch')) {
    const parts = (q.get('notch') ?? '').split(',').map(Number);
    notch =
      parts.length === 3 && parts.every(Number.isFinite)
        ? { x: parts[0], width: parts[1], height: parts[2] }
        : { x: Math.round((width - 200) / 2), width: 200, height: 37 };
  }
  let dock = null;
  if (q.has('dock')) {
    try {
      dock = JSON.parse(q.get('dock') ?? '');
    } catch {
      dock = null;
    }
  }
  return {
    notch,
    dock,
    hidden: q.has('hidden'),
    text: number(q.get('text'), 100),
    glass: q.has('glass'),
    speed: Math.max(0.05, number(q.get('speed'), 1)),
    push: q.has('push'),
    drop: q.get('drop') === 'none' ? 'none' : 'glass',
    clean: q.has('clean'),
    bg: q.get('bg') ?? '',
    displays: q.has('displays') ? [secondDisplay(q.get('bsize'), { width, height })] : [],
    cutout: q.has('cutout') ? number(q.get('cutout'), notch?.height ?? 37) : null,
    screen: { display: 'A', width, height, notch, menuBar: notch ? 37 : 24 }
  };
}

// The demo responder's three replies, in turn.
const DEMO = [
  {
    tools: ['search_memory', 'get_chronicle'],
    text: 'This afternoon you worked on the quarterly report and answered two threads about the launch.|||The report still needs its summary; the launch notes are in your drafts.'
  },
  { tools: ['get_attention_context'], text: 'Your next meeting is the design review at 4 pm, with Sam and Priya.' },
  { tools: [], text: "On it. I'll keep an eye on it and nudge you when it moves." }
];

/**
 * The events of the demo's `n`-th reply, each with the wait before it in ms
 * (divided by `speed`): thinking, 500 ms, each tool's start, 700 ms, its end,
 * then the text word by word 28 ms apart, and done with 40 output tokens.
 */
export function demoEvents(n, speed = 1) {
  const reply = DEMO[((n % DEMO.length) + DEMO.length) % DEMO.length];
  const out = [{ wait: 0, event: { type: 'thinking' } }];
  let wait = 500;
  reply.tools.forEach((name, i) => {
    out.push({ wait, event: { type: 'tool_start', id: `tool-${i}`, name, arguments: '{}' } });
    out.push({ wait: 700, event: { type: 'tool_end', id: `tool-${i}`, ok: true } });
    wait = 0;
  });
  const words = reply.text.split(/(?<= )/);
  words.forEach((w, i) => out.push({ wait: i === 0 ? wait : 28, event: { type: 'token', text: w } }));
  out.push({ wait: 28, event: { type: 'done', output_tokens: 40 } });
  return out.map((e) => ({ ...e, wait: e.wait / speed }));
}

function readStored(store, key, fallback) {
  try {
    const v = store?.getItem(key);
    return v ? JSON.parse(v) : fallback;
  } catch {
    return fallback;
  }
}
function writeStored(store, key, value) {
  try {
    store?.setItem(key, JSON.stringify(value));
  } catch {
    /* storage that cannot be written is ignored */
  }
}

/**
 * The preview's host: `handle(cmd, args)` answers a command of the page (a
 * value or a promise; a thrown error is the command's failure), `emit` is
 * how it tells the page of an event, `channel(id, message)` streams a chat.
 */
export function createPreviewHost({ options, emit, channel, win = globalThis.window, timers = globalThis }) {
  const s = {
    hit: [],
    watch: [],
    near: false,
    menuChoice: null,
    log: [],
    events: [],
    actions: [],
    copies: [],
    glass: [],
    counts: {},
    threads: new Map(),
    replies: 0,
    running: new Map(),
    chatOpen: false,
    live: { version: 0, replies: [] },
    // The displays, the one the drop lives on and the one the pointer is on.
    home: 'A',
    pointer: 'A',
    awayTimer: null
  };
  const displays = [options.screen, ...(options.displays ?? [])];
  const displayOf = (id) => displays.find((d) => d.display === id) ?? options.screen;
  const log = (what) => {
    s.log = [...s.log, what].slice(-LOG_KEPT);
    (win?.console ?? globalThis.console)?.info?.(`aquarium preview: ${what}`);
    s.onLog?.(what);
  };
  const counted = (cmd) => (s.counts[cmd] = (s.counts[cmd] ?? 0) + 1);

  function chat({ threadId, generationId, channel: ch }) {
    const id = Number(String(ch ?? '').split(':')[1]);
    const steps = demoEvents(s.replies++, options.speed);
    return new Promise((resolve) => {
      let i = 0;
      let index = 0;
      const next = () => {
        if (s.running.get(generationId)?.cancelled) {
          channel(id, { index: index++, message: { type: 'cancelled' } });
          channel(id, { end: index });
          s.running.delete(generationId);
          resolve(null);
          return;
        }
        if (i >= steps.length) {
          channel(id, { end: index });
          s.running.delete(generationId);
          resolve(null);
          return;
        }
        channel(id, { index: index++, message: steps[i++].event });
        if (i < steps.length) timers.setTimeout(next, steps[i].wait);
        else next();
      };
      s.running.set(generationId, { threadId, cancelled: false });
      timers.setTimeout(next, 0);
    });
  }

  const handlers = {
    aquarium_active: () => true,
    aquarium_screen: () => displayOf(s.home),
    aquarium_elsewhere: () => s.pointer !== s.home,
    aquarium_follow: () => {
      s.home = s.pointer;
      return displayOf(s.home);
    },
    aquarium_set_hit_rects: ({ rects }) => {
      s.hit = Array.isArray(rects) ? rects : [];
      return null;
    },
    aquarium_set_watch_rects: ({ rects }) => {
      s.watch = Array.isArray(rects) ? rects : [];
      return null;
    },
    aquarium_set_capture: () => (log('capture'), null),
    aquarium_set_chat_open: ({ open }) => ((s.chatOpen = open === true), log('chat-open'), null),
    aquarium_set_menu_open: () => null,
    aquarium_focus: () => null,
    aquarium_blur: () => (log('blur'), null),
    aquarium_dock_get: () => options.dock ?? readStored(win.localStorage, SANDBOX_DOCK, null),
    aquarium_dock_set: ({ dock }) => (writeStored(win.localStorage, SANDBOX_DOCK, dock), log('dock'), null),
    aquarium_notes_get: () => readStored(win.sessionStorage, SANDBOX_NOTES, []),
    aquarium_notes_set: ({ notes }) => (writeStored(win.sessionStorage, SANDBOX_NOTES, notes), null),
    aquarium_glass_supported: () => ({ lens: options.glass, bubbles: options.glass }),
    aquarium_glass: ({ items }) => ((s.glass = Array.isArray(items) ? items : []), null),
    aquarium_window_open: () => (log('window'), null),
    aquarium_window_close: () => (log('window'), null),
    aquarium_window_focus: () => (log('window'), null),
    aquarium_window_visible: () => false,
    open_settings_window: () => (log('dashboard'), null),
    quit_app: () => (log('quit'), null),
    seconds_since_last_input: () => 0,
    play_nudge_cue: () => (log('chime'), null),
    copy_rich_text: (a) => (s.copies.push(a), log('copy'), null),
    run_message_action: ({ action }) => (s.actions.push(`message_action:${action}`), log(`message_action:${action}`), null),
    generate_chat_suggestions: () => SUGGESTIONS.map((x) => ({ ...x })),
    'plugin:menu|popup': () => (log('menu'), s.menuChoice),
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:event|emit': ({ event, payload }) => (emit(event, payload), null),
    // The window's analytics start: an installation id of the preview's
    // own, signed out, so that the events it records carry an id.
    analytics_distinct_id: ({ hint }) => (typeof hint === 'string' && hint ? hint : 'preview-device'),
    analytics_launch_properties: () => ({}),
    auth_status_local: () => ({ signed_in: false, user_id: null }),
    analytics_send: ({ event, properties }) => (s.events.push({ event, properties: { ...properties, surface: 'drop' } }), null),
    flags_panel: () => ({ visible: false, on: {}, flags: [], secrets: [], settings: [{ key: 'aquarium_free_drop', value: options.drop }] }),
    onboarding_first_exchange: () => ({ question: FIRST_QUESTION, reply: '' }),
    chat_history_load: () => [JSON.stringify({ quarantined: 0 }), ...s.threads.values()].join('\n'),
    chat_history_save: ({ id, body }) => (s.threads.set(id, body), null),
    chat_history_merge: ({ id, body }) => (s.threads.set(id, body), body),
    chat_history_get: ({ id }) => s.threads.get(id) ?? null,
    chat_history_delete: ({ id }) => (s.threads.delete(id), null),
    chat_history_archive: ({ id }) => (s.threads.delete(id), null),
    chat_live_replies: () => s.live,
    chat_flush_recent: () => null,
    chat_prewarm: () => null,
    chat_title_thread: () => '',
    chat_send: chat,
    chat_cancel: ({ generationId }) => {
      const r = s.running.get(generationId);
      if (r) r.cancelled = true;
      return null;
    }
  };

  return {
    state: s,
    log,
    handle(cmd, args) {
      counted(cmd);
      const h = handlers[cmd];
      if (!h) throw new Error(`${cmd} is not part of the preview`);
      if (!UNLOGGED.has(cmd)) log(`command:${cmd}`);
      return h(args ?? {});
    },
    /** The pointer moved to (x, y): near while inside a watch rectangle, not near once after. */
    pointerAt(x, y) {
      const inside = s.watch.some((r) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      if (inside) emit(EV.aquariumNear, { near: true, x, y });
      else if (s.near) emit(EV.aquariumNear, { near: false });
      s.near = inside;
    },
    /** The pointer goes to display `id`: 350 ms after it left the home display, it is away. */
    pointerTo(id) {
      if (!displays.some((d) => d.display === id)) return false;
      s.pointer = id;
      timers.clearTimeout?.(s.awayTimer);
      s.awayTimer = null;
      if (id !== s.home) s.awayTimer = timers.setTimeout(() => emit(EV.aquariumAway, { away: true }), AWAY_MS);
      return true;
    },
    /** The drop's display becomes `id`, and the page is told its screen changed. */
    homeTo(id) {
      if (!displays.some((d) => d.display === id)) return false;
      s.home = id;
      emit(EV.aquariumScreen, null);
      return true;
    },
    display: () => ({ ...displayOf(s.home) }),
    /** Another window starts (or ends) a reply on thread `threadId`: the live replies grow a version. */
    replyElsewhere(threadId, on = true) {
      const version = s.live.version + 1;
      s.live = { version, replies: on ? [{ threadId, generationId: `preview-elsewhere-${version}` }] : [] };
      emit(EV.chatLive, s.live);
    },
    /** Another window saved `messages` to thread `threadId`: they are added to its document. */
    saveElsewhere(threadId, messages) {
      let doc = null;
      try {
        doc = JSON.parse(s.threads.get(threadId) ?? 'null');
      } catch {
        doc = null;
      }
      const now = Date.now();
      doc = doc && typeof doc === 'object' ? doc : { id: threadId, title: 'New chat', createdAt: now, messages: [] };
      doc = { ...doc, messages: [...(doc.messages ?? []), ...messages], updatedAt: now };
      s.threads.set(threadId, JSON.stringify(doc));
      emit(EV.threadUpdated, { id: threadId, from: 'window' });
    },
    /** A press at (x, y): outside every hit rectangle it is an outside press. */
    pressAt(x, y) {
      const hit = s.hit.some((r) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      if (!hit) emit(EV.aquariumOutside, {});
      return hit;
    }
  };
}

/**
 * Puts the preview host behind the page's bridge: commands reach it as they
 * would reach the desktop program, answers and events come back the same way.
 */
export function installPreviewBridge(win, host) {
  const t = (win.__TARNWICK__ ??= {});
  t.label ??= 'aquarium';
  win.webkit = {
    messageHandlers: {
      tarnwick: {
        postMessage(text) {
          const { id, cmd, args } = JSON.parse(text);
          Promise.resolve()
            .then(() => host.handle(cmd, args))
            .then(
              (v) => t.resolve?.(id, true, v === undefined ? null : v),
              (e) => t.resolve?.(id, false, String(e?.message ?? e))
            );
        }
      }
    }
  };
}

/** The note a debug button delivers. */
export function previewNote(kind, text = null, source = null) {
  const id = `preview-${kind}-${Date.now()}`;
  if (kind === 'agent')
    return { id, text: text ?? 'The invoice from Northwind is still open; it is due on Friday.', source: source ?? 'agent', createdAt: Date.now() };
  return {
    id,
    text: text ?? 'Design review at 4 pm with Sam and Priya.|||Last time you agreed to bring the new onboarding numbers.',
    source: source ?? 'meeting_prep',
    createdAt: Date.now()
  };
}

export const TRACE_KEPT = 4000;

/** A frame trace: `add(entry)` keeps the newest 4,000 entries. */
export function createTrace() {
  let list = [];
  return {
    add(entry) {
      list.push(entry);
      if (list.length > TRACE_KEPT) list = list.slice(-TRACE_KEPT);
    },
    read(clear = false) {
      const out = list;
      if (clear) list = [];
      return out;
    }
  };
}

/** The simulated dictation level at step `n` (noise from `random`, ±0.06). */
export function dictationLevel(n, random = Math.random) {
  return Math.max(0, 0.18 + 0.16 * Math.sin(n / 3) + 0.14 * Math.sin(n / 1.7) + (random() * 2 - 1) * 0.06);
}
