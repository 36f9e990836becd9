// Every event of the front-end's vocabulary in one table: its name, who sends
// it, the shape of its payload, which pages and modules listen, and whether it
// goes to every window or to the one window with a given label. Pages
// subscribe and send through this module only, so a misspelt or unknown name
// fails where it is written instead of waiting silently for an event that
// never comes.
//
// Events carry no replay: a page reads the current state with a command when
// it starts and uses events only for the changes after that.
import { listen, emit, emitTo } from './host.js';

/** Sent by the desktop program. */
export const HOST = 'host';

/** Sent to every window; a page without a listener simply ignores it. */
export const BROADCAST = 'broadcast';

// Payload kinds.
const OBJECT = 'object';
const BOOLEAN = 'boolean';
const STRING = 'string';
const NUMBER = 'number';
const NONE = 'none';

// The shared modules that listen on behalf of every page that uses them.
const ROOT_LAYOUT = 'root layout';
const AUTH_STATE = 'auth state';
const SIGN_IN = 'sign-in component';
const DICTATION = 'dictation state';
const FLAG_PANEL = 'flag panel';
const SERVICE_PROBLEM = 'service problem notice';
const THEME_TRACKER = 'theme tracker';

const TRANSCRIPTION_LISTENERS = [DICTATION];

/**
 * One row of the table.
 * - from: HOST and/or the routes of the pages that send it
 * - payload: {kind, fields}; fields name what the pages read
 * - target: BROADCAST or the label of the one window it is sent to
 * - listeners: routes and shared modules that react to it
 * - session: the payload field that names the session or generation the
 *   event belongs to; `adopt` true: the event starts a new one
 * - read: turns the raw payload into what listeners receive
 */
function ev(from, payload, listeners, extra = {}) {
  const [kind, ...fields] = payload;
  return Object.freeze({
    from: Object.freeze([].concat(from)),
    payload: Object.freeze({ kind, fields: Object.freeze(fields) }),
    listeners: Object.freeze(listeners),
    target: BROADCAST,
    ...extra
  });
}

const to = (label) => ({ target: label });
const session = (field, adopt = false) => ({ session: field, adopt });

// `aquarium:near` gives a position only when both coordinates are numbers.
function readNear(raw) {
  const p = raw && typeof raw === 'object' ? raw : {};
  const out = { near: p.near === true };
  if (Number.isFinite(p.x) && Number.isFinite(p.y)) {
    out.x = p.x;
    out.y = p.y;
  }
  return out;
}

export const EVENTS = Object.freeze({
  // Daemon supervision and health; the sign-in state.
  'health-status': ev(HOST, [OBJECT, 'state'], ['/aquarium', '/companion-chat']),
  'tarnwick:daemon-status': ev(HOST, [OBJECT, 'phase', 'error'], [SERVICE_PROBLEM]),
  'auth-changed': ev(HOST, [OBJECT, 'signed_in'], [ROOT_LAYOUT, '/login', '/onboarding', SIGN_IN, AUTH_STATE]),
  'auth-pending': ev(HOST, [NONE], [SIGN_IN]),
  'auth-error': ev(HOST, [STRING], [SIGN_IN]),
  // The shell's notice that the window's (the desktop's) theme changed.
  'tarnwick:window-theme': ev(HOST, [STRING], [THEME_TRACKER]),
  'tarnwick:capture-paused': ev(HOST, [BOOLEAN], ['/aquarium', '/companion-chat']),

  // The caret overlay, the edit panel, its tank and the field indicator.
  'tarnwick:caret-init': ev(HOST, [OBJECT, 'session_id', 'status'], ['/caret'], { ...to('caret'), ...session('session_id', true) }),
  'tarnwick:caret-status': ev(HOST, [OBJECT, 'session_id', 'text'], ['/caret'], { ...to('caret'), ...session('session_id') }),
  'tarnwick:caret-fadeout': ev(HOST, [OBJECT, 'session_id', 'delivered'], ['/caret'], { ...to('caret'), ...session('session_id') }),
  'tarnwick:edit-init': ev(HOST, [OBJECT, 'generation', 'scope', 'glass', 'corrections', 'priorRounds'], ['/caret-edit'], {
    ...to('caret-edit'),
    ...session('generation', true)
  }),
  'tarnwick:edit-state': ev(HOST, [OBJECT, 'generation', 'state', 'error', 'instruction'], ['/caret-edit'], {
    ...to('caret-edit'),
    ...session('generation')
  }),
  'tarnwick:edit-progress': ev(HOST, [OBJECT, 'generation', 'stage', 'scope'], ['/caret-edit'], {
    ...to('caret-edit'),
    ...session('generation')
  }),
  'tarnwick:edit-send': ev(HOST, [NONE], ['/caret-edit'], to('caret-edit')),
  'tarnwick:edit-fadeout': ev(HOST, [NONE], ['/caret-edit'], to('caret-edit')),
  'tarnwick:tank-init': ev(HOST, [NONE], ['/caret-tank'], to('caret-tank')),
  'tarnwick:tank-fadeout': ev(HOST, [NONE], ['/caret-tank'], to('caret-tank')),
  'tarnwick:field-quib-show': ev(HOST, [NONE], ['/caret-quib'], to('caret-quib')),
  'tarnwick:field-quib-hide': ev(HOST, [OBJECT, 'fast'], ['/caret-quib'], to('caret-quib')),
  'tarnwick:field-quib-hover': ev(HOST, [BOOLEAN], ['/caret-quib'], to('caret-quib')),

  // Dictation.
  'tarnwick:transcription-preparing': ev(HOST, [OBJECT, 'session_id'], TRANSCRIPTION_LISTENERS, session('session_id', true)),
  'tarnwick:transcription-prepared': ev(HOST, [OBJECT, 'session_id', 'failed'], TRANSCRIPTION_LISTENERS, session('session_id')),
  'tarnwick:transcription-start': ev(
    HOST,
    [OBJECT, 'session_id', 'destination', 'focused_app', 'hands_free'],
    [DICTATION, '/caret-edit'],
    session('session_id', true)
  ),
  'tarnwick:transcription-hands-free': ev(HOST, [OBJECT, 'session_id'], TRANSCRIPTION_LISTENERS, session('session_id')),
  'tarnwick:transcription-level': ev(HOST, [OBJECT, 'session_id', 'level'], TRANSCRIPTION_LISTENERS, session('session_id')),
  'tarnwick:transcription-delta': ev(HOST, [OBJECT, 'session_id', 'delta'], ['/caret-edit', DICTATION], session('session_id')),
  'tarnwick:transcription-stop': ev(HOST, [OBJECT, 'session_id'], [DICTATION, '/caret-edit'], session('session_id')),
  'tarnwick:transcription-processing': ev(HOST, [OBJECT, 'session_id', 'timeout_ms'], TRANSCRIPTION_LISTENERS, session('session_id')),
  'tarnwick:transcription-done': ev(HOST, [OBJECT, 'session_id', 'status'], TRANSCRIPTION_LISTENERS, session('session_id')),
  'tarnwick:transcription-completed': ev(HOST, [OBJECT], []),

  // In-app messages, the companion chat and the aquarium.
  'tarnwick:message': ev(
    [HOST, '/companion'],
    [OBJECT, 'id', 'text', 'source', 'createdAt', 'cta', 'actions', 'thread', 'tags'],
    ['/aquarium', '/companion', '/companion-chat']
  ),
  'tarnwick:chat-live': ev(HOST, [OBJECT, 'version', 'replies'], ['/aquarium', '/aquarium-window']),
  'tarnwick:chat-history-wiped': ev(HOST, [NONE], ['/aquarium', '/aquarium-window', '/companion', '/companion-chat']),
  // The quib sends it to hand a suggestion to the chat panel it opened, and
  // to that window alone: the quib's own window acts on the program's
  // requests and would open its chat beside the panel.
  'tarnwick:open-chat': ev(
    [HOST, '/companion'],
    [OBJECT, 'prefill', 'attachment', 'attachment_private', 'auto_send', 'source'],
    ['/companion', '/companion-chat'],
    to('companion-chat')
  ),
  // A tool that would change the user's settings or data, or send something
  // off the machine, waits for the user's answer (chat_confirm_tool).
  'tarnwick:chat-tool-confirm': ev(HOST, [OBJECT, 'generationId', 'id', 'name', 'arguments', 'summary'], ['/companion-chat']),
  'tarnwick:will-retract': ev(HOST, [NONE], ['/companion-chat']),
  'tarnwick:win-slide': ev(HOST, [STRING], ['/companion', '/companion-chat']),
  // The desktop's focused output changed: the monitor the user works on now.
  'tarnwick:working-output': ev(HOST, [OBJECT, 'position', 'size', 'scaleFactor'], ['/companion'], to('companion')),
  'tarnwick:panel-position': ev(HOST, [STRING], ['/aquarium', '/companion-chat']),
  'tarnwick:position-pick': ev(HOST, [OBJECT, 'active', 'current', 'top_inset'], ['/position-overlay'], to('position-overlay')),
  'tarnwick:position-drag': ev(HOST, [OBJECT, 'active', 'nearest'], ['/position-overlay', '/companion-chat']),
  'tarnwick:position-picked': ev(HOST, [OBJECT, 'chosen', 'position'], ['/aquarium', '/onboarding']),
  'tarnwick:chat-size': ev(HOST, [OBJECT], []),
  'aquarium:near': ev(HOST, [OBJECT, 'near', 'x', 'y'], ['/aquarium'], { read: readNear }),
  'aquarium:away': ev(HOST, [OBJECT, 'away'], ['/aquarium']),
  'aquarium:pointer-up': ev(HOST, [OBJECT], ['/aquarium']),
  'aquarium:pointer-gone': ev(HOST, [OBJECT], ['/aquarium']),
  'aquarium:outside': ev(HOST, [OBJECT], ['/aquarium']),
  'aquarium:open': ev(HOST, [OBJECT, 'prefill', 'autoSend', 'attachment', 'attachmentPrivate', 'source'], ['/aquarium']),
  'aquarium:close': ev(HOST, [NONE], ['/aquarium']),
  'aquarium:screen': ev(HOST, [NONE], ['/aquarium']),
  'aquarium:window': ev(HOST, [BOOLEAN], ['/aquarium']),
  'aquarium-window:show': ev(HOST, [OBJECT, 'thread'], ['/aquarium-window']),

  // The dashboard and the feature flags.
  'tarnwick:open-settings': ev(HOST, [OBJECT, 'page'], ['/settings']),
  'tarnwick:dashboard-hidden': ev(HOST, [NONE], ['/settings']),
  'tarnwick:flags-changed': ev(HOST, [NONE], [FLAG_PANEL]),
  // A touchpad pinch over a window, sent to that window's page: x and y in
  // the window (y from its bottom), delta the change of scale.
  'tarnwick:magnify': ev(HOST, [OBJECT, 'x', 'y', 'delta'], ['/settings']),

  // Onboarding and its guide.
  'tarnwick:onboarding-guide': ev(HOST, [OBJECT, 'active', 'align', 'side'], ['/onboarding-guide'], to('onboarding-guide')),
  'tarnwick:onboarding-guide-click': ev(HOST, [NONE], ['/onboarding']),
  'tarnwick:onboarding-guide-msg': ev(
    [HOST, '/onboarding'],
    [OBJECT, 'msg', 'clickable', 'glow', 'keycap', 'anger', 'keyboardHint', 'choices'],
    ['/onboarding-guide'],
    to('onboarding-guide')
  ),
  'tarnwick:onboarding-guide-ready': ev([HOST, '/onboarding-guide'], [OBJECT, 'source'], ['/onboarding'], to('onboarding')),
  'tarnwick:onboarding-guide-choice': ev('/onboarding-guide', [STRING], ['/onboarding'], to('onboarding')),
  'tarnwick:position-picker-shown': ev('/position-overlay', [OBJECT], ['/onboarding'], to('onboarding')),
  'tarnwick:onboarding-key-miss': ev(HOST, [OBJECT, 'reason'], ['/onboarding']),
  // The practice's question was sent in the AI program (`auto`: by this program).
  'tarnwick:onboarding-ai-send': ev(HOST, [OBJECT, 'app', 'auto'], ['/onboarding']),
  'tarnwick:onboarding-complete': ev([HOST, '/onboarding'], [OBJECT, 'source', 'prefill', 'reveal'], [
    '/onboarding',
    '/onboarding-guide',
    '/companion',
    '/companion-chat'
  ]),
  'tarnwick:onboarding-restart': ev(HOST, [NONE], ['/onboarding', '/onboarding-guide', '/companion-chat']),
  'tarnwick:onboarding-peek-unlock': ev(HOST, [OBJECT, 'unlocked', 'prefill'], ['/aquarium', '/companion-chat']),
  'tarnwick:tutorial-replay': ev(HOST, [OBJECT, 'kind'], ['/onboarding']),
  'tarnwick:tutorial-replay-exit': ev(HOST, [NONE], ['/onboarding', '/onboarding-guide', '/companion']),
  'tarnwick:tutorial-inline-rewrite-started': ev(HOST, [NONE], ['/onboarding']),
  'tarnwick:tutorial-inline-rewrite-busy': ev(HOST, [NONE], ['/onboarding']),
  'tarnwick:tutorial-inline-rewrite-failed': ev(HOST, [OBJECT, 'message', 'kind'], ['/onboarding']),
  'tarnwick:tutorial-inline-rewrite-landed': ev(HOST, [OBJECT, 'app'], ['/onboarding']),
  'tarnwick:welcome-start': ev('/onboarding', [NONE], ['/companion']),
  'tarnwick:welcome-clear': ev('/onboarding', [NONE], ['/companion']),
  'tarnwick:tutorial-video': ev('/onboarding', [OBJECT, 'clip'], ['/companion']),
  'tarnwick:tutorial-video-ended': ev('/companion', [OBJECT, 'clip'], ['/onboarding']),
  'tarnwick:tutorial-glow-clicked': ev('/companion', [NONE], []),

  // Between the aquarium surfaces and the settings.
  'tarnwick:thread-updated': ev(['/aquarium', '/aquarium-window'], [OBJECT, 'id', 'from'], ['/aquarium', '/aquarium-window']),
  'tarnwick:aquarium-text-size': ev('/settings', [NUMBER], ['/aquarium', '/aquarium-window', '/companion-chat']),
  'tarnwick:aquarium-push-to-open': ev('/settings', [BOOLEAN], ['/aquarium']),
  'tarnwick:aquarium-hide': ev('/settings', [BOOLEAN], ['/aquarium']),
  'tarnwick:aquarium-hidden': ev('/aquarium', [BOOLEAN], ['/settings'])
});

/**
 * The names as constants, so that code never spells one out:
 * EV.openSettings is 'tarnwick:open-settings', EV.healthStatus is
 * 'health-status', EV.aquariumNear is 'aquarium:near'.
 */
export const EV = Object.freeze(
  Object.fromEntries(
    Object.keys(EVENTS).map((name) => [
      name
        .replace(/^tarnwick:/, '')
        .replace(/[:-]([a-z])/g, (_m, c) => c.toUpperCase()),
      name
    ])
  )
);

function entry(name) {
  const e = Object.prototype.hasOwnProperty.call(EVENTS, name) ? EVENTS[name] : null;
  if (!e) throw new Error(`unknown event: ${String(name)}`);
  return e;
}

/** Whether the event goes to one window only. */
export const isTargeted = (name) => entry(name).target !== BROADCAST;

/** The events a page or module listens to, in table order. */
export function eventsFor(listener) {
  return Object.keys(EVENTS).filter((n) => EVENTS[n].listeners.includes(listener));
}

/**
 * Listens to one event of the table; `cb` receives {event, payload}, the
 * payload shaped by the row's reader where it has one. Returns the function
 * that stops listening. `bridge` is the host bridge (tests pass their own).
 */
export function on(name, cb, { bridge = listen } = {}) {
  const e = entry(name);
  const read = e.read;
  return bridge(name, read ? (m) => cb({ ...m, payload: read(m?.payload) }) : cb);
}

/** Listens to several events at once ({name: cb}); one function stops them all. */
export function onEach(handlers, options) {
  const stops = [];
  try {
    for (const [name, cb] of Object.entries(handlers)) stops.push(on(name, cb, options));
  } catch (err) {
    for (const stop of stops) stop();
    throw err;
  }
  return () => {
    for (const stop of stops.splice(0)) stop();
  };
}

function sendable(name, route) {
  const e = entry(name);
  const pageSent = e.from.filter((f) => f !== HOST);
  if (pageSent.length === 0) throw new Error(`${name} is sent by the desktop program only`);
  if (route != null && !pageSent.includes(route)) throw new Error(`${name} is not sent by ${route}`);
  return e;
}

/**
 * Sends a page-to-page event to every window. Events that go to one window
 * only must name it (sendTo). `from` is the sending page's route, checked
 * against the table when given.
 */
export function send(name, payload, { from = null, bridge = { emit } } = {}) {
  const e = sendable(name, from);
  if (e.target !== BROADCAST) throw new Error(`${name} goes to the window ${e.target} only`);
  return bridge.emit(name, payload);
}

/** Sends a page-to-page event to the one window it belongs to. */
export function sendTo(label, name, payload, { from = null, bridge = { emitTo } } = {}) {
  const e = sendable(name, from);
  if (e.target === BROADCAST) throw new Error(`${name} goes to every window, not to ${label}`);
  if (e.target !== label) throw new Error(`${name} goes to the window ${e.target}, not to ${label}`);
  return bridge.emitTo(label, name, payload);
}

/**
 * The session a page holds for the events that name one (session_id for the
 * caret and dictation, generation for the edit panel). An event that starts
 * a session adopts its value; any other event of that field is passed on
 * only when it names the session held. Events without a session pass.
 */
export function createSessionGate(field) {
  let current = null;
  return {
    current: () => current,
    /** Whether the page should act on this event; adopts a new session. */
    accept(name, payload) {
      const e = entry(name);
      if (e.session !== field) return true;
      const value = payload && typeof payload === 'object' ? payload[field] : undefined;
      if (e.adopt) {
        if (value === undefined || value === null) return false;
        current = value;
        return true;
      }
      return current !== null && value === current;
    }
  };
}

/**
 * For `tarnwick:thread-updated`: true when the update came from another
 * window than the one whose identity is `self`.
 */
export function fromOtherWindow(self, payload) {
  return !!payload && typeof payload === 'object' && payload.from !== self;
}
