// The page side of the bridge to the desktop program.
//
// Page -> host: window.webkit.messageHandlers.tarnwick.postMessage(JSON text of
// {id, cmd, args}). Host -> page: the host calls
// window.__TARNWICK__.resolve(id, ok, value) once per request (ok false: value
// is the error) and window.__TARNWICK__.emit(name, payload) for events, or
// window.__TARNWICK__.emitBehindKeys(name, payload) for an event that waits
// for the keys typed before it.
// The host puts {label, ...} on window.__TARNWICK__ before any page script
// runs; installing keeps whatever it put there.

const CHANNEL_PREFIX = '__CHANNEL__:';
// The key code of F24, the key the host adds behind typed keys, with Shift,
// Control and Alt held: an F24 of the user's own keyboard (some have one, and
// some tools map keys to it) is an ordinary key and releases nothing.
export const BEHIND_KEYS_CODE = 135;
const isHostKey = (e) => e.keyCode === BEHIND_KEYS_CODE && e.shiftKey && e.ctrlKey && e.altKey;

function bridgeObject() {
  const w = /** @type {any} */ (window);
  if (!w.__TARNWICK__ || typeof w.__TARNWICK__ !== 'object') w.__TARNWICK__ = {};
  return w.__TARNWICK__;
}

/** @type {{nextId: number, pending: Map<number, {resolve: Function, reject: Function, cmd: string}>, listeners: Map<string, Set<Function>>, channels: Map<number, Channel>} | null} */
let state = null;

/** Installs resolve, emit and channel delivery on window.__TARNWICK__ (once per window). */
export function install() {
  const t = bridgeObject();
  if (t.__installed) {
    state = t.__installed;
    return t;
  }
  state = { nextId: 1, pending: new Map(), listeners: new Map(), channels: new Map() };
  const s = state;
  t.__installed = s;
  t.resolve = (id, ok, value) => {
    const p = s.pending.get(Number(id));
    if (!p) return false;
    s.pending.delete(Number(id));
    if (ok) p.resolve(value === undefined ? null : value);
    else p.reject(value === undefined ? null : value);
    return true;
  };
  t.emit = (name, payload) => {
    const set = s.listeners.get(String(name));
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb({ event: String(name), payload: payload === undefined ? null : payload });
      } catch (e) {
        console.error(`event handler for ${name} failed`, e);
      }
    }
  };
  t.channel = (id, message) => {
    const c = s.channels.get(Number(id));
    if (c) c._deliver(message);
  };
  // An event that must not overtake what the user typed (the rewrite key's
  // tap that sends the edit pad's text): the host sends it here, then adds a
  // key of its own behind the keys the page still has to take. The page
  // hears the event when that key arrives, after every letter before it.
  const behind = [];
  t.emitBehindKeys = (name, payload) => {
    behind.push([String(name), payload]);
  };
  window.addEventListener(
    'keydown',
    (e) => {
      if (!isHostKey(e) || behind.length === 0) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const [name, payload] = /** @type {[string, any]} */ (behind.shift());
      t.emit(name, payload);
    },
    true
  );
  return t;
}

function current() {
  if (!state) install();
  return /** @type {NonNullable<typeof state>} */ (state);
}

/**
 * Whether the host says GL draws on a GPU here: true, false, or null when it
 * did not say (a browser).
 */
export function hostGpu() {
  const gpu = bridgeObject().gpu;
  return typeof gpu === 'boolean' ? gpu : null;
}

/**
 * Invokes a command of the desktop program by name with one argument object.
 * Resolves with the command's JSON answer; rejects with the host's error
 * (usually a string) or an Error when there is no host bridge.
 */
export function invoke(cmd, args = {}) {
  const s = current();
  const handler = /** @type {any} */ (window).webkit?.messageHandlers?.tarnwick;
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.reject(new Error(`no host bridge for ${cmd}`));
  }
  const id = s.nextId++;
  return new Promise((resolve, reject) => {
    s.pending.set(id, { resolve, reject, cmd });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args: args ?? {} }, channelReplacer));
    } catch (e) {
      s.pending.delete(id);
      reject(e);
    }
  });
}

/** The number the next request will carry: the requests made from now on are those at or above it. */
export function nextRequestNumber() {
  return current().nextId;
}

/**
 * How many requests made at or after `from` (see nextRequestNumber) still
 * wait for their answer, leaving out those to the commands in `except`.
 */
export function waitingSince(from, except = null) {
  let n = 0;
  for (const [id, p] of current().pending) if (id >= from && !except?.has(p.cmd)) n += 1;
  return n;
}

function channelReplacer(_key, value) {
  return value instanceof Channel ? value.toJSON() : value;
}

/**
 * Listens to a named event; cb receives {event, payload}. Returns the
 * function that stops listening. The host is told when the window starts and
 * stops listening to an event, so that it can hold back what no window would
 * show yet (in-app messages wait for a window that listens to them).
 */
export function listen(event, cb) {
  const s = current();
  let set = s.listeners.get(event);
  if (!set) {
    s.listeners.set(event, (set = new Set()));
    invoke('plugin:event|listen', { event }).catch(() => {});
  }
  const entry = (e) => cb(e);
  set.add(entry);
  return () => {
    if (!set.delete(entry)) return;
    if (set.size === 0 && s.listeners.get(event) === set) {
      s.listeners.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    }
  };
}

/** Emits an event from this page to every window. */
export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
}

/** Emits an event from this page to the one window with that label. */
export function emitTo(label, event, payload) {
  return invoke('plugin:event|emit_to', { target: label, event, payload: payload === undefined ? null : payload });
}

/**
 * A streaming channel passed among a command's arguments (sent as
 * "__CHANNEL__:<id>"). The host calls window.__TARNWICK__.channel(id, m) with
 * m = {index, message} for each message and m = {end: n} (n = the number of
 * messages) last; messages reach onmessage strictly in index order, early ones
 * wait for those before them.
 */
export class Channel {
  /** @param {(message: any) => void} [onmessage] */
  constructor(onmessage) {
    const s = current();
    this.id = s.nextId++;
    this.onmessage = onmessage || (() => {});
    this._next = 0;
    this._end = -1;
    /** @type {Map<number, any>} */
    this._early = new Map();
    s.channels.set(this.id, this);
  }

  toJSON() {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  _deliver(raw) {
    if (!raw || typeof raw !== 'object') return;
    if (Number.isInteger(raw.end)) this._end = raw.end;
    else if (raw.end === true && Number.isInteger(raw.index)) this._end = raw.index;
    else if (Number.isInteger(raw.index) && raw.index >= this._next) this._early.set(raw.index, raw.message);
    else return;
    while (this._early.has(this._next)) {
      const m = this._early.get(this._next);
      this._early.delete(this._next);
      this._next++;
      try {
        this.onmessage(m);
      } catch (e) {
        console.error('channel handler failed', e);
      }
    }
    if (this._end >= 0 && this._next >= this._end) this.close();
  }

  close() {
    current().channels.delete(this.id);
    this._early.clear();
  }
}

/** Text of a command failure for display: the host's string, an Error's message, or ''. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return '';
}
