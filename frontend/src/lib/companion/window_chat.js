// The chat the quib's window grows into: one conversation and the list of
// earlier ones; a reply is revealed only once it is complete, beat by beat.
// The earlier conversations are the program's chat history (the same files
// the chat panel and every earlier version keep them in), so a conversation
// is one record whichever surface shows it; the page's own storage keeps
// only the open conversation, and a list an earlier version kept there is
// moved into the history once. Pure helpers and the conversation itself;
// the page draws it.
import { sendChat, newGenerationId, newUuid } from '../chat/send.js';
import { toolRows } from '../chat/tools.js';
import { asksForGame } from '../aquarium/flappy.js';
import { dateText, DATE_ONLY } from '../locale.js';

export const THREAD_KEY = 'tarnwick.companion.thread';
export const THREAD_ID_KEY = 'tarnwick.companion.thread_id';
export const SESSIONS_KEY = 'tarnwick.companion.sessions';
export const KEPT_MESSAGES = 60;
export const KEPT_SESSIONS = 50;
export const GAME_REPLY = 'flappy quib unlocked.';
export const EMPTY_TEXT = "What's up? I have full context, ask me anything.";
const SEP = '|||';

/** A message as it is stored: no thinking, no running tools, no empty tool list. */
export function storedMessage(m) {
  if (m.role !== 'assistant') return { ...m };
  const out = { ...m, thinking: false };
  // A wait for the endpoint is of the moment, never of the stored chat.
  delete out.waiting;
  const tools = (m.tools ?? []).filter((t) => t.status !== 'running');
  if (tools.length) out.tools = tools;
  else delete out.tools;
  return out;
}

/** The last 60 messages, cleaned for storage. */
export const storedMessages = (messages) => (messages ?? []).slice(-KEPT_MESSAGES).map(storedMessage);

function parsedList(text) {
  if (typeof text !== 'string') return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : [];
  } catch {
    return [];
  }
}

/** The stored chat; a broken one reads as empty. */
export const readThread = (text) =>
  parsedList(text).filter((m) => (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string');

/** The stored sessions, newest first; a broken list reads as empty. */
export const readSessions = (text) =>
  parsedList(text).filter((s) => typeof s.id === 'string' && Array.isArray(s.messages));

export const newThreadId = (uuid = newUuid) => `companion-${uuid()}`;

/** A session's title: the first line of the first user message, or "New chat". */
export function sessionTitle(messages) {
  const first = (messages ?? []).find((m) => m.role === 'user' && String(m.content ?? '').trim());
  if (!first) return 'New chat';
  const line = String(first.content).trim().split('\n')[0].trim();
  const chars = Array.from(line);
  return chars.length > 55 ? chars.slice(0, 52).join('') + '…' : line;
}

/**
 * The sessions with the current chat saved in them: into the current
 * session, else the one of the same conversation, else a new one at the
 * front. Returns {sessions, id}; at most 50 kept.
 */
export function saveSession(sessions, { id, threadId, messages, now = Date.now(), uuid = newUuid, keep = KEPT_SESSIONS, whole = false }) {
  const list = [...(sessions ?? [])];
  let at = id ? list.findIndex((s) => s.id === id) : -1;
  if (at < 0) at = list.findIndex((s) => s.threadId === threadId);
  const kept = whole ? (messages ?? []).map(storedMessage) : storedMessages(messages);
  // A title another surface gave the conversation (or the user) stays.
  const given = at >= 0 && typeof list[at].title === 'string' && list[at].title.trim() ? list[at].title : null;
  const body = { title: given ?? sessionTitle(messages), updatedAt: now, messages: kept, threadId };
  let sid;
  if (at >= 0) {
    sid = list[at].id;
    list[at] = { ...list[at], ...body };
  } else {
    sid = uuid();
    list.unshift({ id: sid, createdAt: now, ...body });
  }
  return { sessions: list.slice(0, keep), id: sid };
}

// The nudges' inbox is a thread of the history too; this chat leaves it to
// the chat panel.
const INBOX_THREAD = 'inbox';

/** A history thread as a row of the list; null for one this chat does not show. */
export function sessionOfThread(t) {
  if (!t || typeof t.id !== 'string' || t.id === INBOX_THREAD || !Array.isArray(t.messages)) return null;
  const messages = readThread(JSON.stringify(t.messages));
  if (!messages.length) return null;
  const title = typeof t.title === 'string' && t.title.trim() ? t.title : sessionTitle(messages);
  const at = Number(t.updatedAt ?? t.createdAt ?? 0) || 0;
  return { ...t, title, threadId: typeof t.threadId === 'string' && t.threadId ? t.threadId : t.id, updatedAt: at, createdAt: Number(t.createdAt ?? at) || at };
}

/**
 * The list an earlier version kept in the page's storage, as the history's
 * legacy copy: read once, and removed once every session in it is saved
 * into the history.
 */
export function storedSessionsCopy(read, write) {
  return {
    read: () => readSessions(read(SESSIONS_KEY)),
    clear: () => write(SESSIONS_KEY, '[]')
  };
}

/** A row's age: "now", minutes, hours, days under 30, else the local date. */
export function ageText(then, now = Date.now()) {
  const s = Math.max(0, now - then) / 1000;
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  if (s < 30 * 86400) return `${Math.floor(s / 86400)}d`;
  return dateText(then, DATE_ONLY);
}

/** Sessions whose title holds the search text (any case). */
export function matchingSessions(sessions, query) {
  const q = String(query ?? '').trim().toLowerCase();
  return q ? sessions.filter((s) => String(s.title ?? '').toLowerCase().includes(q)) : sessions;
}

/** A finished reply's beats: split at "|||", trimmed, empty ones dropped. */
export const replyBeats = (text) =>
  String(text ?? '')
    .split(SEP)
    .map((b) => b.trim())
    .filter((b) => b);

const ARTIFACT = /\[\[artifact((?:\s+(?:title|height)="[^"]*")*)\s*\]\]([\s\S]*?)\[\[\/artifact\]\]/g;

/**
 * A message's blocks: Markdown text, and artifacts {title, height, body}
 * (title "Artifact" unless given; height 80..800, 240 unless a number).
 */
export function contentBlocks(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(ARTIFACT)) {
    if (m.index > last) out.push({ kind: 'text', text: s.slice(last, m.index) });
    const attrs = Object.fromEntries([...m[1].matchAll(/(title|height)="([^"]*)"/g)].map((a) => [a[1], a[2]]));
    const n = /^\s*\d+(\.\d+)?\s*$/.test(attrs.height ?? '') ? Number(attrs.height) : 240;
    out.push({
      kind: 'artifact',
      title: attrs.title?.trim() ? attrs.title : 'Artifact',
      height: Math.min(800, Math.max(80, n)),
      body: m[2]
    });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push({ kind: 'text', text: s.slice(last) });
  return out.filter((b) => b.kind === 'artifact' || b.text.trim());
}

/**
 * The small document an artifact's frame shows; its look comes from a file
 * of the program's own (the pages' content policy allows no inline style).
 */
export function artifactDocument(body) {
  return (
    '<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="./artifact.css"></head><body>' +
    String(body ?? '') +
    '</body></html>'
  );
}

/** A pause's length as the tool line shows it. */
export function pauseLength(seconds) {
  const s = Number(seconds);
  if (seconds === null || seconds === undefined || !Number.isFinite(s) || s <= 0) return 'indefinite';
  if (s >= 3600) return `${Math.round(s / 3600)}h`;
  if (s >= 60) return `${Math.round(s / 60)}m`;
  return `${Math.round(s)}s`;
}

/** The tool lines of a reply: the chat's rows, a pause showing its length. */
export function toolLines(tools) {
  const rows = toolRows(tools);
  let i = 0;
  const list = tools ?? [];
  for (const row of rows) {
    // The row's last call is the one whose arguments it shows.
    while (i < list.length && list[i].name === row.name) i++;
    if (row.name !== 'pause_capture') continue;
    let args = {};
    try {
      args = typeof list[i - 1].arguments === 'string' ? JSON.parse(list[i - 1].arguments) : list[i - 1].arguments ?? {};
    } catch {
      args = {};
    }
    row.detail = pauseLength(args?.duration_s);
  }
  return rows;
}

/** The "Selected text ·" line and the shown part of an attachment. */
export function attachmentLine(text) {
  const chars = Array.from(String(text ?? ''));
  return {
    label: `Selected text · ${chars.length.toLocaleString()} chars`,
    preview: chars.length > 140 ? chars.slice(0, 140).join('') + '…' : chars.join('')
  };
}

export const isGamePhrase = asksForGame;

/**
 * One conversation of the window. `d`: `call(cmd, args)`, `read(key)`,
 * `write(key, text)`, `record(name, props)`, `changed()` after every change,
 * `openGame(source)`, the clock `setTimeout`, `random`, `now`, and
 * `history`: the chat history store (load() to the threads, save(threads),
 * reset()); without one the list lives in the page's storage alone.
 */
export class WindowChat {
  constructor(d) {
    this.d = {
      setTimeout: (f, ms) => setTimeout(f, ms),
      random: Math.random,
      now: () => Date.now(),
      uuid: newUuid,
      record: () => {},
      openGame: () => {},
      changed: () => {},
      ...d
    };
    this.messages = readThread(this.d.read(THREAD_KEY));
    this.threadId = this.d.read(THREAD_ID_KEY);
    if (!this.threadId) {
      this.threadId = newThreadId(this.d.uuid);
      this.d.write(THREAD_ID_KEY, this.threadId);
    }
    this.history = this.d.history ?? null;
    // Threads of the history this chat does not show, handed back with
    // every save so that the store keeps them.
    this.others = [];
    this.sessions = this.history ? [] : readSessions(this.d.read(SESSIONS_KEY));
    this.sessionId = this.sessions.find((s) => s.threadId === this.threadId)?.id ?? null;
    this.busy = false;
    this.gathered = '';
    this.generation = null;
    this.loaded = this.history ? this._loadHistory() : Promise.resolve();
  }

  async _loadHistory() {
    let threads;
    try {
      threads = await this.history.load();
    } catch (e) {
      console.warn('Chat history could not be read', e);
      return;
    }
    const shown = [];
    const others = [];
    for (const t of threads ?? []) {
      const s = sessionOfThread(t);
      if (s) shown.push(s);
      else if (t && typeof t.id === 'string') others.push(t);
    }
    shown.sort((a, b) => b.updatedAt - a.updatedAt);
    // Saved meanwhile (a reply that ended before the files were read) stays.
    const ids = new Set(shown.map((s) => s.id));
    this.sessions = [...this.sessions.filter((s) => !ids.has(s.id)), ...shown];
    this.others = others;
    const mine = this.sessions.find((s) => s.threadId === this.threadId);
    this.sessionId = mine?.id ?? this.sessionId;
    // The open conversation as another surface last left it.
    if (mine && !this.busy && (mine.messages.length > this.messages.length || !this.messages.length)) {
      this.messages = readThread(JSON.stringify(mine.messages));
      this.store();
    }
    this._changed();
  }

  _changed() {
    this.d.changed();
  }

  store() {
    this.d.write(THREAD_KEY, JSON.stringify(storedMessages(this.messages)));
    this.d.write(THREAD_ID_KEY, this.threadId);
  }

  saveSession() {
    const r = saveSession(this.sessions, {
      id: this.sessionId,
      threadId: this.threadId,
      messages: this.messages,
      now: this.d.now(),
      uuid: this.d.uuid,
      // The history keeps every conversation (it archives past its own
      // limits); a list cut here would delete the rest from it.
      keep: this.history ? Infinity : KEPT_SESSIONS,
      whole: !!this.history
    });
    this.sessions = r.sessions;
    this.sessionId = r.id;
    if (this.history) this.history.save([...this.sessions, ...this.others]);
    else this.d.write(SESSIONS_KEY, JSON.stringify(this.sessions));
  }

  /** Delete all data: the chat, its key and the sessions go. */
  wipe() {
    this.generation = null;
    this.busy = false;
    this.messages = [];
    this.sessions = [];
    this.others = [];
    this.sessionId = null;
    this.threadId = newThreadId(this.d.uuid);
    this.d.write(SESSIONS_KEY, '[]');
    // The program wiped the history's files; the store starts from empty.
    this.history?.reset();
    this.store();
    this._changed();
  }

  /** Appends an assistant message (a nudge's beat). */
  addAssistant(text) {
    this.messages = [...this.messages, { role: 'assistant', content: String(text) }];
    this.store();
    this._changed();
  }

  /** A fresh conversation; the one before is kept as a session when it had messages. */
  newChat(source = 'manual') {
    this.d.record('companion_new_chat', { source, prev_message_count: this.messages.length });
    if (this.messages.length) this.saveSession();
    this.messages = [];
    this.sessionId = null;
    this.threadId = newThreadId(this.d.uuid);
    this.store();
    this._changed();
  }

  /** Opens an earlier session. */
  switchTo(id) {
    const s = this.sessions.find((x) => x.id === id);
    if (!s || this.busy) return false;
    this.d.record('companion_thread_switch', {
      message_count: s.messages.length,
      thread_age_ms: Math.max(0, this.d.now() - Number(s.createdAt ?? this.d.now())),
      from_thread_message_count: this.messages.length
    });
    if (this.messages.length) this.saveSession();
    const fresh = this.sessions.find((x) => x.id === id) ?? s;
    this.messages = readThread(JSON.stringify(fresh.messages));
    this.threadId = fresh.threadId || newThreadId(this.d.uuid);
    this.sessionId = fresh.id;
    this.store();
    this._changed();
    return true;
  }

  /**
   * Sends `text` with an optional attachment. Returns 'empty', 'game' or
   * 'sent'; the promise of the reply is `this.reply`.
   */
  send(text, attachment = null, attachmentPrivate = false) {
    const t = String(text ?? '').trim();
    if (!t || this.busy) return 'empty';
    if (isGamePhrase(t)) {
      this.messages = [...this.messages, { role: 'user', content: t }, { role: 'assistant', content: GAME_REPLY }];
      this.store();
      this.saveSession();
      this._changed();
      this.d.openGame('chat');
      return 'game';
    }
    const att = typeof attachment === 'string' && attachment.trim() ? attachment : null;
    this.d.record('companion_chat_send', {
      has_attachment: !!att,
      attachment_chars: att ? Array.from(att).length : 0,
      question_chars: Array.from(t).length,
      message_count: this.messages.length
    });
    const user = { role: 'user', content: t };
    if (att) {
      user.attachment = att;
      if (attachmentPrivate) user.attachmentPrivate = true;
    }
    this.messages = [...this.messages, user, { role: 'assistant', content: '', thinking: true, tools: [] }];
    this.busy = true;
    this.gathered = '';
    this._changed();
    const gen = newGenerationId();
    this.generation = gen;
    const started = this.d.now();
    const wire = this.messages.slice(0, -1);
    let ended = false;
    const onEvent = (ev) => {
      if (ended || this.generation !== gen) return;
      ended = this._event(ev, { started, hadAttachment: !!att });
    };
    this.reply = Promise.resolve(sendChat(wire, this.threadId, onEvent, gen, { invoke: (n, a) => this.d.call(n === 'chatSend' ? 'chat_send' : n, a), channel: this.d.channel }))
      .catch((e) => {
        if (ended || this.generation !== gen) return;
        ended = true;
        this._fail(String(e?.message ?? e));
      });
    return 'sent';
  }

  _placeholder() {
    return this.messages[this.messages.length - 1];
  }

  // The last message changed in place: a copy of it, so the view sees it.
  _touch() {
    const last = this.messages[this.messages.length - 1];
    this.messages = last ? [...this.messages.slice(0, -1), { ...last }] : [];
    this._changed();
  }

  _fail(message) {
    const p = this._placeholder();
    const line = `_Error: ${message}_`;
    if (p && p.role === 'assistant') {
      p.content = p.content ? `${p.content}\n\n${line}` : line;
      p.thinking = false;
      p.tools = (p.tools ?? []).map((x) => (x.status === 'running' ? { ...x, status: 'error' } : x));
    }
    this.busy = false;
    this.generation = null;
    this.store();
    this.saveSession();
    this._touch();
  }

  // One event of the reply under way; true once the reply has ended.
  _event(ev, { started, hadAttachment }) {
    const p = this._placeholder();
    // Anything the reply does ends the wait it may have been in.
    if (ev?.type !== 'waiting' && p?.waiting) {
      delete p.waiting;
      this._touch();
    }
    switch (ev?.type) {
      case 'waiting':
        // The endpoint is slow to give its first answer: said under the
        // thinking mark until the answer starts.
        p.waiting = String(ev.text ?? '');
        break;
      case 'token':
        this.gathered += String(ev.text ?? '');
        return false;
      case 'thinking':
        if (!p.content && !(p.tools ?? []).some((x) => x.status === 'running')) p.thinking = true;
        break;
      case 'tool_start':
        p.tools = [
          ...(p.tools ?? []),
          { id: String(ev.id ?? ''), name: String(ev.name ?? ''), arguments: typeof ev.arguments === 'string' ? ev.arguments : JSON.stringify(ev.arguments ?? {}), status: 'running' }
        ];
        break;
      case 'tool_end':
        p.tools = (p.tools ?? []).map((x) => (x.id === String(ev.id ?? '') ? { ...x, status: ev.ok === false ? 'error' : 'done' } : x));
        break;
      case 'error':
        this._fail(String(ev.message ?? ''));
        return true;
      case 'done':
      case 'cancelled': {
        const beats = replyBeats(this.gathered);
        this.d.record('companion_assistant_reply', {
          latency_ms: Math.max(0, this.d.now() - started),
          output_tokens: Number.isFinite(Number(ev.output_tokens)) ? Number(ev.output_tokens) : null,
          reply_chars: Array.from(this.gathered).length,
          tool_count: (p.tools ?? []).length,
          had_attachment: hadAttachment,
          message_count: this.messages.length
        });
        this._reveal(beats);
        return true;
      }
      default:
        return false;
    }
    this._touch();
    return false;
  }

  // The beats one after another: the first in the placeholder, each next
  // one after a thinking pause of 600 to 900 ms.
  _reveal(beats) {
    const gen = this.generation;
    const finish = () => {
      if (this.generation !== gen) return;
      this.busy = false;
      this.generation = null;
      this.store();
      this.saveSession();
      this._touch();
    };
    const p = this._placeholder();
    p.thinking = false;
    if (!beats.length) {
      if (!p.content && !(p.tools ?? []).length) this.messages = this.messages.slice(0, -1);
      return finish();
    }
    p.content = beats[0];
    this._touch();
    const next = (i) => {
      if (i >= beats.length) return finish();
      this.messages = [...this.messages, { role: 'assistant', content: '', thinking: true }];
      this._changed();
      this.d.setTimeout(() => {
        if (this.generation !== gen) return;
        this._placeholder().content = beats[i];
        this._placeholder().thinking = false;
        this._touch();
        next(i + 1);
      }, 600 + Math.floor(this.d.random() * 301));
    };
    next(1);
  }
}
