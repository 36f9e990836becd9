// One conversation of the aquarium, shared by the drop's composer and the
// floating chat window: its turns go through the companion's chat
// (`chat_send`), and the thread is kept in the chat history so that either
// surface can show it.
import { Turns } from '../chat/turns.js';
import { ChatHistoryStore, desktopBackend, HISTORY_LIMIT, HISTORY_BUDGET } from '../chat/history.js';
import { defaultTitle, isTitled, renameThread, autoTitleIfUntitled } from '../chat/titles.js';
import { sendChat } from '../chat/send.js';
import { call } from '../chat/commands.js';
import { withHistory } from './stack.js';
import { freshId, noteFrom, readNotes, splitExpired, isWaiting, addNote, dropNote, dropSource, tagProps, beats, MAX_UNREAD } from './notes.js';
import { EV, on } from '../events.js';

// How long a conversation off screen stays the one the drop opens on.
export const RESUME_MS = 30 * 60 * 1000;
// What a reply that could not be had at all says, when it had said nothing.
export const UNREACHABLE = "Couldn't reach Tarnwick. Try again in a moment.";

// How long a reply written elsewhere still counts as coming after it ended:
// until the other window's saved messages have arrived here.
export const LATE_REPLY_MS = 2000;

/**
 * Follows the replies being written anywhere in the program: `cb` gets the
 * current list once and every later one. Returns the function that stops.
 */
export function watchLiveReplies(cb, { ask = () => call('liveReplies', {}), listen = on } = {}) {
  let stopped = false;
  const stop = listen(EV.chatLive, ({ payload }) => cb(payload));
  Promise.resolve()
    .then(ask)
    .then(
      (snapshot) => !stopped && cb(snapshot),
      () => {}
    );
  return () => {
    stopped = true;
    stop();
  };
}

/**
 * What the composer's Enter does: `nothing` for empty text, `hold` while a
 * reply is under way on the open thread (nothing to hold without one), else
 * `send`.
 */
export function submitRule({ text, busy, threadOpen }) {
  if (!String(text ?? '').trim()) return 'nothing';
  if (busy) return threadOpen ? 'hold' : 'nothing';
  return 'send';
}

/** A held message still stands while its thread is open and the composer still says it. */
export function heldValid(held, threadId, text) {
  return !!held && held.threadId === threadId && held.text === text;
}

// The text of an error from a command or a dependency.
export const errorText = (e) => (typeof e === 'string' ? e : (e?.message ?? String(e)));

// Sources whose deliveries are not counted: the program's own health notes
// and the rewrite's (replies that ended while parked count as no note event).
const UNCOUNTED = new Set(['health', 'inline']);

// A message is known by its id; messages kept before they had ids are
// known by their role and text.
const sameMessage = (a, b) => (a.id || b.id ? a.id === b.id : a.role === b.role && (a.content ?? '') === (b.content ?? ''));

/**
 * An exchange's messages merged into a thread's `list`: the new ones go
 * right after the last place of the question or of any of them already
 * there; when none is, the question and the new ones are appended.
 */
export function mergeExchange(list, question, added) {
  const at = list.findLastIndex((m) => sameMessage(m, question) || added.some((a) => sameMessage(a, m)));
  if (at < 0) return [...list, question, ...added];
  const fresh = added.filter((a) => !list.some((m) => sameMessage(m, a)));
  return [...list.slice(0, at + 1), ...fresh, ...list.slice(at + 1)];
}

export function newThreadId() {
  return `companion-${freshId()}`;
}

/** How many bubbles a conversation shows when it is opened again. */
export const RESTORED_BUBBLES = 8;

export class AquariumSession {
  /**
   * `changed()` is called whenever the messages or the sending state change.
   * `deps.from` names this surface in the thread-updated events it sends
   * through `deps.notify(id, from)` after each saved change; `deps` may also
   * replace the history backend, the thread fetch and the turn's send (tests).
   */
  constructor(changed, deps = {}) {
    this.changed = changed ?? (() => {});
    this.from = deps.from ?? 'drop';
    this.notify = deps.notify ?? null;
    this.getThread = deps.getThread ?? ((id) => call('historyGet', { id }));
    this.flushRecent = deps.flushRecent ?? ((threadId) => call('chatFlushRecent', { threadId }));
    this.now = deps.now ?? (() => Date.now());
    this.firstExchange = deps.firstExchange ?? (() => call('firstExchange', {}));
    // Every event carries the surface; a tracker that fails changes nothing.
    const analytics = deps.analytics ?? deps.record ?? (() => {});
    const surface = deps.surface ?? null;
    this.record = (name, props = {}) => {
      try {
        analytics(name, surface ? { surface, ...props } : props);
      } catch {
        /* analytics never stop the conversation */
      }
    };
    this.onError = deps.onError ?? ((text) => console.warn(text));
    // The waiting notes: the one shown and the unread ones (the oldest go
    // past 20). They are kept through `deps.notes` once read back.
    this.noteStore = deps.notes ?? null;
    this.note = null;
    this.unread = [];
    this.notesRestored = false;
    // Written by the page: whether a chat (the composer or the window) is open.
    this.chatOpen = false;
    // Each surface logs its failures under its own name.
    this.logs = { refresh: 'aquarium: thread refresh failed', send: 'aquarium: send failed', ...(deps.logs ?? {}) };
    // Only the drop answers the onboarding's question with its canned reply.
    this.scripted = deps.scripted ?? true;
    this.setTimer = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((id) => clearTimeout(id));
    // The onboarding's canned question and answer, and the timers of an
    // answer being played.
    this.exchange = null;
    this.canned = null;
    // When the conversation was last on screen; none while it is.
    this.lastSeenAt = null;
    // The note a new thread is being made of, if any.
    this.fromNote = null;
    // The drop and the chat window share threads: a save merges this copy
    // into the stored one instead of overwriting what the other one wrote.
    // The drop reads and writes one thread at a time through `deps.threads`
    // (get(id), save(thread) returning the stored thread); the chat window,
    // which lists them all, keeps them in its history store.
    this.remote = deps.threads ?? null;
    this.saving = Promise.resolve();
    // Asks for a title from the messages (role and content); none without it.
    this.titler = deps.title ?? null;
    this.store = new ChatHistoryStore(deps.backend ?? desktopBackend({ merge: true }), {
      limit: HISTORY_LIMIT,
      budgetChars: HISTORY_BUDGET,
      recency: (t) => t.updatedAt ?? 0
    });
    this.threads = [];
    this.loaded = null;
    this.resets = 0;
    // Threads deleted here: a reply that ends later does not bring one back.
    this.deleted = new Set();
    this.threadId = newThreadId();
    // Counts the conversations shown, so that a page can tell their rows apart.
    this.epoch = 0;
    // The replies being written anywhere, and the thread whose reply written
    // elsewhere just ended (its messages are on their way).
    this.live = { version: 0, replies: [] };
    this.lateThread = null;
    this.lateTimer = null;
    // The beats of the reply being written: streaming while they grow, and
    // stamped `doneAt` once finished.
    this.beating = new Set();
    const send = deps.send ?? sendChat;
    this.turns = new Turns({
      // A send that throws fails the reply (the turns show it) and is logged.
      send: (m, t, onEvent, g) =>
        Promise.resolve()
          .then(() => send(m, t, onEvent, g))
          .catch((e) => {
            console.warn(`${this.logs.send}: ${e?.message ?? e}`);
            throw e;
          }),
      ...(deps.cancel ? { cancel: deps.cancel } : {}),
      threadId: () => this.threadId,
      // Every message made for the conversation gets its id and time; a
      // reply's beats are followed until they are done.
      made: (m) => {
        this.stamp(m);
        if (m.role === 'assistant') this.beating.add(m);
      },
      changed: () => {
        this.markBeats();
        this.changed();
      },
      // An error the reply reports follows its text after a blank line; a
      // send that failed says it could not reach us when nothing was said.
      errorText: (message, thrown, hasText) => (thrown ? (hasText ? null : UNREACHABLE) : message),
      markErrors: true,
      started: ({ before }) => (this.asking = { before, resets: this.resets, threadId: this.threadId }),
      finished: ({ touch, failed, title }) => {
        this.markBeats();
        this.saveExchange(touch);
        if (!failed && title !== false) this.askTitle();
      },
      detached: () => {
        // A reply cut off by a wipe belongs nowhere.
        if (this.wiping) return null;
        this.saveCurrent(true);
        return this.threadId;
      },
      deliverDetached: (id, texts) => this.deliverDetached(id, texts),
      reported: (r) => this.reportReply(r),
      ...(deps.now ? { now: deps.now } : {})
    });
  }

  get messages() {
    return this.turns.messages;
  }

  /** A message made here: its fresh id and when it was made. */
  stamp(m) {
    if (!m.id) m.id = freshId(this.now());
    if (m.createdAt === undefined) m.createdAt = this.now();
    return m;
  }

  /**
   * The reply's beats as bubbles: the one still growing (or waiting with its
   * tool rows) is streaming; a finished one stops streaming and is stamped
   * `doneAt`.
   */
  markBeats() {
    if (!this.beating.size) return;
    const t = this.turns;
    const growing = t.sending ? new Set([t.live, t.placeholder].filter((i) => i !== null).map((i) => t.messages[i])) : new Set();
    for (const m of this.beating) {
      if (growing.has(m)) {
        m.streaming = true;
        continue;
      }
      m.streaming = false;
      m.doneAt = this.now();
      this.beating.delete(m);
    }
  }
  /**
   * What the conversation shows, one bubble per message: its `text`, and
   * whether it is thinking, streaming or an error, with the marks of how it
   * came in (restored, history rank, a note's group) and when its beat was
   * done.
   */
  get bubbles() {
    return this.turns.messages.map(({ content, ...m }) => ({
      ...m,
      text: content ?? '',
      thinking: m.thinking === true,
      streaming: m.streaming === true,
      error: m.error === true
    }));
  }
  /** The open conversation's key. */
  get threadKey() {
    return this.threadId;
  }
  /** The open thread's document id, once it is stored; none before. */
  get threadDocId() {
    return this.threads.find((t) => t.id === this.threadId || t.threadId === this.threadId)?.id ?? null;
  }
  get messageCount() {
    return this.turns.messages.length;
  }
  /** Whether there is a conversation to leave for a new one: bubbles shown, or a stored thread open. */
  get conversationActive() {
    return this.turns.messages.length > 0 || this.threadDocId !== null;
  }
  get sending() {
    return this.turns.sending || this.canned !== null;
  }
  get thinking() {
    return this.turns.thinking;
  }
  /** A reply on the open thread that another window is writing, or none. */
  get elsewhere() {
    const own = this.turns.generationId;
    return this.live.replies.find((r) => r.threadId === this.threadId && r.generationId !== own) ?? null;
  }
  /** Whether a reply for the open thread is still coming from elsewhere. */
  get othersReplying() {
    return this.elsewhere !== null || (this.lateThread !== null && this.lateThread === this.threadId);
  }

  /** A newer list of the replies being written; an older one changes nothing. */
  setLiveReplies(snapshot) {
    const version = Number(snapshot?.version);
    if (!Number.isFinite(version) || version <= this.live.version) return;
    const before = this.elsewhere;
    const replies = (Array.isArray(snapshot.replies) ? snapshot.replies : []).filter(
      (r) => r && typeof r.threadId === 'string' && typeof r.generationId === 'string'
    );
    this.live = { version, replies };
    if (before && !this.elsewhere && before.threadId === this.threadId) this.startLate(before.threadId);
    this.changed();
  }

  startLate(threadId) {
    this.endLate();
    this.lateThread = threadId;
    this.lateTimer = this.setTimer(() => {
      this.lateTimer = null;
      this.lateThread = null;
      this.changed();
    }, LATE_REPLY_MS);
  }
  endLate() {
    if (this.lateTimer !== null) this.clearTimer(this.lateTimer);
    this.lateTimer = null;
    this.lateThread = null;
  }


  // --- The waiting notes ---------------------------------------------------

  /** Every waiting note: the shown one first. */
  waiting() {
    return this.note ? [this.note, ...this.unread] : [...this.unread];
  }
  get waitingCount() {
    return this.waiting().length;
  }

  /** Records a note's event with its source and tags; a reply brought back as a note records none. */
  noteEvent(name, note, props = {}) {
    if (note?.source === 'reply') return;
    this.record(name, { source: note?.source ?? 'unknown', ...tagProps(note), ...props });
  }

  /**
   * Reads the saved notes back: expired ones are recorded and dropped, a
   * repeat of a note already waiting is dropped, and the rest go before the
   * unread notes delivered meanwhile. From now on every change is kept.
   */
  async restore() {
    let stored = [];
    const resets = this.resets;
    try {
      stored = this.noteStore ? await this.noteStore.load() : [];
    } catch (e) {
      this.onError(`Couldn't read waiting messages: ${errorText(e)}`);
      stored = [];
    }
    // Notes read before a wipe are not brought back by it.
    if (resets !== this.resets) stored = [];
    const now = this.now();
    const { kept, gone } = splitExpired(readNotes(stored, now), now);
    for (const n of gone) this.noteEvent('aquarium_unread_expired', n, { tier: n.tier, while_closed: true });
    const before = this.waiting();
    const back = kept.filter((n) => !isWaiting(before, n));
    const merged = [...back, ...this.unread];
    this.unread = merged.slice(Math.max(0, merged.length - MAX_UNREAD));
    this.notesRestored = true;
    const storedCount = Array.isArray(stored) ? stored.length : 0;
    if (back.length !== storedCount || before.length > 0) this.saveNotes();
    this.changed();
  }

  /** A message the program pushed: counted (but for its own health and rewrite notes), then received. */
  deliver(message) {
    const n = noteFrom(message, this.now());
    if (!n) return null;
    const repeat = isWaiting(this.waiting(), n);
    if (!UNCOUNTED.has(n.source))
      this.noteEvent('nudge_delivered', n, { text_len: n.text.length, panel_expanded: this.chatOpen === true, repeat });
    return this.receiveNote(n);
  }

  /** A message becomes a note: shown when none is, else the last unread one; a repeat changes nothing. */
  receive(message) {
    const n = noteFrom(message, this.now());
    return n ? this.receiveNote(n) : null;
  }

  receiveNote(n) {
    if (isWaiting(this.waiting(), n)) return null;
    if (this.note) this.unread = addNote(this.unread, n);
    else this.note = n;
    this.saveNotes();
    this.changed();
    return n;
  }

  /** The shown note goes; for later, it joins the unread ones. */
  foldNote(forLater = true) {
    const n = this.note;
    if (!n) return;
    this.note = null;
    if (forLater && !this.unread.some((x) => x.id === n.id)) this.unread = addNote(this.unread, n);
    this.saveNotes();
    this.changed();
  }

  /** A note is done with: gone from the shown place and the unread ones. */
  dismiss(note) {
    if (!note) return;
    const shown = this.note?.id === note.id;
    if (shown) this.note = null;
    const unread = dropNote(this.unread, note.id);
    if (!shown && unread.length === this.unread.length) return;
    this.unread = unread;
    this.saveNotes();
    this.changed();
  }

  /** Every waiting note of `source` goes (the health notes once health is back to ok). */
  dismissFrom(source) {
    const shown = this.note?.source === source;
    const unread = dropSource(this.unread, source);
    if (!shown && unread.length === this.unread.length) return;
    if (shown) this.note = null;
    this.unread = unread;
    this.saveNotes();
    this.changed();
  }

  clearNotes() {
    this.record('aquarium_notifications_cleared', { count: this.waitingCount, showing: this.note !== null });
    this.note = null;
    this.unread = [];
    this.saveNotes();
    this.changed();
  }

  /** The waiting note of `source` (the shown one first), or none. */
  waitingFrom(source) {
    return this.waiting().find((n) => n.source === source) ?? null;
  }

  /** The first unread note becomes the shown one (a note shown meanwhile waits again). */
  showNextUnread() {
    if (!this.unread.length) return null;
    const [n, ...rest] = this.unread;
    if (this.note) rest.push(this.note);
    this.unread = rest;
    this.note = n;
    this.noteEvent('aquarium_unread_shown', n, { tier: n.tier, waiting: rest.length });
    this.saveNotes();
    this.changed();
    return n;
  }

  /** Unread notes older than the hour go (the shown one keeps its own hold). */
  expireNotes(now = this.now()) {
    const { kept, gone } = splitExpired(this.unread, now);
    if (!gone.length) return [];
    for (const n of gone) this.noteEvent('aquarium_unread_expired', n, { tier: n.tier, while_closed: false });
    this.unread = kept;
    this.saveNotes();
    this.changed();
    return gone.map((n) => n.id);
  }

  /** Keeps the waiting notes, shown first, without what only the page uses. */
  saveNotes() {
    if (!this.notesRestored || !this.noteStore) return;
    const list = this.waiting().map(({ seen: _seen, ...n }) => n);
    Promise.resolve()
      .then(() => this.noteStore.save(list))
      .catch((e) => this.onError(`Couldn't keep waiting messages: ${errorText(e)}`));
  }

  /**
   * Answering a note in the drop: the note leaves the waiting ones and its
   * beats continue its thread (a new conversation for a note without one);
   * a reply brought back as a note is in its thread already.
   */
  async replyTo(note) {
    this.dismiss(note);
    if (note.thread) await this.open(note.thread);
    else {
      this.startNew();
      // The thread made of the note remembers it.
      this.fromNote = note.id;
    }
    if (note.source === 'reply' && note.thread) this.showReply(note.id);
    else this.addReply(beats(note.text), note.id, note.source, note.cta ?? null);
  }

  /**
   * The thread a note is answered in elsewhere (the chat window): the note
   * is done with here; its thread is the open one, or the stored one, or,
   * without one, a new thread of its beats, saved before it is named. The
   * drop's own conversation stays as it is.
   */
  async threadFor(note) {
    this.dismiss(note);
    const open = this.threadDocId;
    if (note.thread && (note.thread === open || note.thread === this.threadId)) return open ?? this.threadId;
    if (note.thread) {
      const doc = await this.fetchThread(note.thread);
      if (doc) {
        this.cache(doc);
        return doc.id;
      }
    }
    const texts = beats(note.text);
    const last = texts.length - 1;
    const messages = texts.map((content, i) =>
      this.stamp({
        role: 'assistant',
        content,
        ...(i === 0 && note.source ? { source: note.source } : {}),
        ...(i === last && note.cta ? { cta: note.cta } : {})
      })
    );
    const id = newThreadId();
    const now = this.now();
    const record = { id, threadId: id, title: defaultTitle(messages), createdAt: now, updatedAt: now, messages, fromNote: note.id };
    this.threads = [record, ...this.threads];
    await this.persist(record);
    return id;
  }

  /** Reads the saved threads once. */
  load() {
    if (!this.loaded) {
      Promise.resolve()
        .then(() => this.firstExchange())
        .then(
          (x) => (this.exchange = x && typeof x.question === 'string' && typeof x.reply === 'string' ? x : null),
          () => (this.exchange = null)
        );
      const resets = this.resets;
      // Threads read before a wipe are not brought back by it.
      this.loadError = null;
      if (this.remote) return (this.loaded = Promise.resolve(this.threads));
      this.loaded = this.store.load().then(
        (t) => (this.threads = resets === this.resets ? t : this.threads),
        (e) => {
          this.loadError = typeof e === 'string' ? e : e?.message ?? String(e);
          return (this.threads = resets === this.resets ? [] : this.threads);
        }
      );
    }
    return this.loaded;
  }

  /** Shows a saved thread (a fresh one when it is not known). */
  async open(threadId) {
    await this.load();
    this.stopCanned();
    if (this.turns.sending) this.turns.detach();
    let t = threadId ? this.threads.find((x) => x.id === threadId || x.threadId === threadId) : null;
    // The stored thread, read again (the copy at hand when that fails, or
    // while this surface still has writes of it pending): another surface
    // may have made or changed it since.
    const id = t?.id ?? threadId;
    if (id && (this.remote || !this.store.hasPending(id))) {
      const resets = this.resets;
      const doc = await this.fetchThread(id);
      if (doc && resets === this.resets && !this.deleted.has(doc.id) && (this.remote || !this.store.hasPending(doc.id))) {
        if (!this.remote) this.store.adopt(doc);
        this.cache(doc);
        t = doc;
      }
    }
    this.threadId = t ? (t.threadId ?? t.id) : threadId || newThreadId();
    this.epoch++;
    this.turns.show(t ? t.messages : []);
    this.changed();
  }

  /** Starts a new conversation: the open one is closed and forgotten. */
  startNew(close = true) {
    // The conversation left behind reaches the chat's memory now, as at a close.
    if (close) this.closeConversation();
    this.lastSeenAt = null;
    this.fromNote = null;
    this.stopCanned();
    if (this.turns.sending) this.turns.detach();
    this.threadId = newThreadId();
    this.epoch++;
    this.turns.show([]);
    this.changed();
  }

  /** The reply being written is cancelled; what it sends afterwards belongs nowhere. */
  cutOff() {
    this.stopCanned();
    if (!this.turns.sending) return;
    const generationId = this.turns.generationId;
    this.wiping = true;
    try {
      this.turns.detach();
    } finally {
      this.wiping = false;
    }
    if (generationId)
      Promise.resolve()
        .then(() => this.turns.d.cancel(generationId))
        .catch(() => console.warn('chat cancel failed'));
  }

  /**
   * All chat history was deleted: the reply being written is cancelled and
   * nothing it sends afterwards is shown or saved; the conversation and the
   * saved threads are gone.
   */
  reset() {
    this.resets += 1;
    this.turns.queue = [];
    this.cutOff();
    this.store.reset();
    this.threads = [];
    this.loaded = Promise.resolve(this.threads);
    this.threadId = newThreadId();
    this.epoch++;
    this.turns.show([]);
    // The waiting notes go too, and the emptied list is what is kept.
    this.note = null;
    this.unread = [];
    if (this.noteStore) {
      this.notesRestored = true;
      this.saveNotes();
    }
    this.changed();
  }

  /**
   * The conversation leaves the screen: its time is noted, and a
   * conversation the user took part in reaches the chat's memory now
   * instead of at its next periodic fold.
   */
  closeConversation() {
    this.lastSeenAt = this.now();
    const threadId = this.threadId;
    if (this.turns.messages.some((m) => m.role === 'user'))
      Promise.resolve()
        .then(() => this.flushRecent(threadId))
        .catch(() => console.warn('aquarium: recent chat flush failed'));
  }

  /**
   * Opening again, with no bubbles shown and a thread open: a conversation
   * left more than half an hour ago is over and a new one starts; a fresher
   * one is read again as stored (the copy at hand when the read fails) and
   * its last eight messages with content come back as restored bubbles. A
   * thread gone meanwhile that the user had asked something in is
   * forgotten. Resolves to whether a new conversation started.
   */
  async resume() {
    const seen = this.lastSeenAt;
    this.lastSeenAt = null;
    const id = this.threadDocId;
    if (this.sending || id === null || this.turns.messages.some((m) => !m.hidden)) return false;
    if (seen !== null && this.now() - seen > RESUME_MS) {
      this.startNew(false);
      return true;
    }
    const key = this.threadId;
    const resets = this.resets;
    const epoch = this.epoch;
    const cached = this.threads.find((t) => t.id === id) ?? null;
    let doc = null;
    let failed = false;
    try {
      if (this.remote) {
        await this.saving;
        doc = await this.remote.get(id);
      } else {
        await this.store.flush().catch(() => {});
        doc = this.store.hasPending(id) ? cached : JSON.parse(String((await this.getThread(id)) ?? 'null'));
      }
    } catch {
      failed = true;
    }
    // Something else happened to the conversation meanwhile: it stands.
    if (resets !== this.resets || this.threadId !== key || this.epoch !== epoch || this.sending || this.turns.messages.some((m) => !m.hidden)) return false;
    const valid = (d) => !!d && typeof d === 'object' && Array.isArray(d.messages);
    if (!failed && !valid(doc)) {
      const asked = (cached?.messages ?? this.turns.messages).some((m) => m.role === 'user');
      if (asked) {
        this.forget([id]);
        return true;
      }
    }
    const thread = valid(doc) ? doc : cached;
    if (!valid(thread)) return false;
    if (thread !== cached) {
      if (!this.remote) this.store.adopt(thread);
      this.cache(thread);
    }
    const withContent = thread.messages.flatMap((m, i) => (m && m.content ? [i] : []));
    const shown = new Set(withContent.slice(-RESTORED_BUBBLES));
    this.turns.show(thread.messages.map((m, i) => (shown.has(i) ? { ...m, restored: true } : { ...m, hidden: true })));
    this.changed();
    return false;
  }

  /** The conversation's bubbles leave the view (its thread stays open). */
  dropBubbles() {
    for (const m of this.turns.messages) {
      delete m.restored;
      m.hidden = true;
    }
    this.changed();
  }

  /** Threads gone elsewhere: no longer at hand, and an open one is left for a new conversation. */
  forget(ids) {
    const gone = new Set(ids ?? []);
    const open = this.threadDocId;
    this.threads = this.threads.filter((t) => !gone.has(t.id));
    if (open !== null && gone.has(open)) {
      this.cutOff();
      this.startNew(false);
    } else this.changed();
  }

  /** The onboarding's welcome thread before the user asked anything in it. */
  isWelcome() {
    const m = this.turns.messages;
    return m.length > 0 && m[0].role === 'assistant' && m[0].source === 'welcome' && !m.some((x) => x.role === 'user');
  }

  stopCanned() {
    if (!this.canned) return;
    for (const id of this.canned) this.clearTimer(id);
    this.canned = null;
  }

  /** The canned answer, beat by beat: the first after 700 ms, each next 1.2 s later. */
  playCanned(question, reply) {
    const parts = reply
      .split('|||')
      .map((b) => b.trim())
      .filter(Boolean);
    this.turns.show([...this.turns.messages, this.stamp({ role: 'user', content: question })]);
    this.canned = [];
    parts.forEach((content, i) => {
      this.canned.push(
        this.setTimer(() => {
          this.turns.show([...this.turns.messages, this.stamp({ role: 'assistant', content })]);
          if (i === parts.length - 1) {
            this.canned = null;
            this.saveCurrent(true);
          }
          this.changed();
        }, 700 + 1200 * i)
      );
    });
    if (!parts.length) this.canned = null;
    this.saveCurrent(true);
    this.changed();
  }

  /**
   * Sends a message; false when it was not taken: empty, or a reply is
   * already being written here (the composer holds a message typed
   * meanwhile and sends it once the reply is done).
   */
  send(text, attachment = null, attachmentPrivate = false) {
    if (!String(text ?? '').trim() || this.sending) return false;
    this.record('companion_chat_send', {
      has_attachment: !!attachment,
      attachment_chars: attachment ? String(attachment).length : 0,
      question_chars: String(text ?? '').trim().length,
      message_count: this.turns.messages.length + 1
    });
    if (this.isWelcome()) {
      const question = String(text ?? '').trim();
      const x = this.exchange;
      const matched = !!x && question.toLowerCase() === x.question.trim().toLowerCase();
      this.record('onboarding_first_question_sent', { prompt_matched: matched });
      // The first question the onboarding suggested gets its own answer at once.
      if (matched && this.scripted && x.reply.trim() && !attachment) {
        this.playCanned(question, x.reply);
        return true;
      }
    }
    if (!this.turns.start(String(text ?? ''), attachment, attachmentPrivate)) return false;
    // The question is kept at once, so that the other surface shows it while
    // the answer is written; the answer is merged in when it ends.
    this.saveCurrent(true);
    return true;
  }

  /** How a reply went: cancelled, or answered with the program's token count. */
  reportReply(r) {
    if (r.cancelled) {
      this.record('companion_chat_cancelled', { latency_ms: r.latencyMs, first_token_ms: r.firstTokenMs, reply_chars: r.replyChars });
      return;
    }
    if (r.outputTokens === null) return;
    this.record('companion_assistant_reply', {
      latency_ms: r.latencyMs,
      first_token_ms: r.firstTokenMs,
      output_tokens: r.outputTokens,
      reply_chars: r.replyChars,
      tool_count: r.toolCount,
      had_attachment: r.hadAttachment,
      // A reply that went on after the user left its thread has no count on screen.
      ...(r.detached ? {} : { message_count: this.turns.messages.length }),
      detached: r.detached
    });
  }

  stop() {
    if (this.canned) {
      // The canned answer ends where it is.
      this.stopCanned();
      this.saveCurrent(true);
      this.changed();
      return;
    }
    const other = this.turns.sending ? null : this.elsewhere;
    if (other || this.turns.sending) this.record('companion_chat_stop', { message_count: this.turns.messages.length });
    if (other) {
      // The reply the other window is writing on this thread.
      Promise.resolve()
        .then(() => this.turns.d.cancel(other.generationId))
        .catch(() => console.warn('chat cancel failed'));
      return;
    }
    this.turns.stop();
  }

  /** Adds finished messages without sending (a note turned into the conversation). */
  add(messages) {
    this.turns.show([...this.turns.messages, ...messages]);
    this.saveCurrent(true);
    this.changed();
  }

  /**
   * A note's beats added as a reply to the open thread: the stack shows them
   * with the thread's latest messages up to the user's last (history rows);
   * the beats form one group named `group`.
   */
  addReply(texts, group, source = null, cta = null) {
    const shown = withHistory(this.turns.messages, texts.length);
    const last = texts.length - 1;
    this.turns.show([
      ...shown,
      ...texts.map((content, i) =>
        this.stamp({ id: `${group}:${i}`, role: 'assistant', content, group, ...(i === 0 && source ? { source } : {}), ...(i === last && cta ? { cta } : {}) })
      )
    ]);
    this.saveCurrent(true);
    this.changed();
  }

  /** The assistant's texts after the user's last message: the latest reply. */
  replyTexts() {
    const msgs = this.turns.messages;
    const last = msgs.findLastIndex((m) => m.role === 'user');
    return msgs.slice(last + 1).filter((m) => m.role === 'assistant' && m.content).map((m) => m.content);
  }

  /**
   * The latest reply, already in the thread, shown again as a note's beats
   * (group `group`) under the thread's earlier messages; nothing is added.
   */
  showReply(group) {
    const msgs = this.turns.messages;
    const last = msgs.findLastIndex((m) => m.role === 'user');
    const shown = withHistory(msgs, msgs.length - 1 - last).map((m, i) => {
      if (i <= last) return m;
      // The reply is in the thread already: its messages keep their ids.
      const { hidden: _h, ...rest } = m;
      return { ...rest, group };
    });
    this.turns.show(shown);
    this.changed();
  }

  /** Forgets how the rows came in; opened again they are restored ones. */
  settleEntries() {
    for (const m of this.turns.messages) {
      delete m.restored;
      delete m.history;
      delete m.group;
      delete m.hidden;
    }
  }

  /** Renames a thread; false when the name is empty or unchanged. */
  rename(id, text) {
    const r = renameThread(this.threads, id, text);
    if (r.outcome !== 'renamed') return false;
    this.threads = r.threads;
    this.store.save(this.threads);
    this.announce(id);
    this.changed();
    return true;
  }

  /** Deletes a thread; the reply being written on it is cancelled and never saved. */
  remove(id) {
    const t = this.threads.find((x) => x.id === id);
    if (!t) return false;
    this.deleted.add(id);
    if ((t.threadId ?? t.id) === this.threadId) {
      this.cutOff();
      this.startNew(false);
    }
    this.threads = this.threads.filter((x) => x.id !== id);
    this.store.save(this.threads);
    this.announce(id);
    this.changed();
    return true;
  }

  /**
   * An exchange that ended is merged into its thread as stored now (the
   * copy at hand when that cannot be read); one wiped meanwhile saves nothing.
   */
  saveExchange(touch) {
    const x = this.asking;
    this.asking = null;
    if (!x || x.threadId !== this.threadId) return this.saveCurrent(touch);
    if (x.resets !== this.resets) return;
    const msgs = this.stored();
    const existing = this.threads.find((t) => t.id === this.threadId || t.threadId === this.threadId);
    if (!existing || msgs.length <= x.before || this.deleted.has(existing.id)) return this.saveCurrent(touch);
    const question = msgs[x.before];
    const added = msgs.slice(x.before + 1);
    const record = { ...existing, updatedAt: touch ? Date.now() : (existing.updatedAt ?? Date.now()) };
    const mergeInto = (list) => {
      record.messages = mergeExchange(Array.isArray(list) ? list : [], question, added);
      this.threads = this.threads.map((t) => (t.id === record.id ? { ...t, messages: record.messages } : t));
    };
    mergeInto(existing.messages);
    this.threads = this.threads.map((t) => (t === existing ? record : t));
    if (this.remote) {
      const resets = this.resets;
      this.saving = this.saving
        .then(() => this.fetchThread(record.id))
        .then((doc) => resets === this.resets && doc && mergeInto(doc.messages));
    }
    this.persist(record);
  }

  /** The open conversation's messages as a thread keeps them. */
  stored() {
    return this.turns.messages
      .filter((m) => !m.thinking || m.content)
      .map((m) => ({
        // Messages kept before they had ids keep none: the program matches
        // those by their place.
        ...(m.id ? { id: m.id } : {}),
        role: m.role,
        content: m.content ?? '',
        ...(m.tools?.length ? { tools: m.tools } : {}),
        ...(m.error ? { error: true } : {}),
        ...(m.attachment ? { attachment: m.attachment } : {}),
        ...(m.attachment && m.attachmentPrivate ? { attachmentPrivate: true } : {}),
        ...(m.source ? { source: m.source } : {}),
        ...(m.cta ? { cta: m.cta } : {}),
        ...(m.createdAt !== undefined ? { createdAt: m.createdAt } : {})
      }));
  }

  saveCurrent(touch) {
    const msgs = this.stored();
    if (msgs.length === 0) return;
    const now = Date.now();
    const existing = this.threads.find((t) => t.id === this.threadId || t.threadId === this.threadId);
    if (this.deleted.has(existing?.id ?? this.threadId)) return;
    const record = {
      ...(existing ?? {}),
      id: existing?.id ?? this.threadId,
      threadId: this.threadId,
      messages: msgs,
      title: existing && isTitled(existing) ? existing.title : defaultTitle(msgs),
      createdAt: existing?.createdAt ?? now,
      ...(!existing && this.fromNote ? { fromNote: this.fromNote } : {}),
      updatedAt: touch ? now : (existing?.updatedAt ?? now)
    };
    this.threads = existing ? this.threads.map((t) => (t === existing ? record : t)) : [record, ...this.threads];
    this.persist(record);
  }

  /** Writes one changed thread: through `deps.threads` (each save after the one before), else with the store. */
  persist(record) {
    if (!this.remote) {
      const kept = this.store.save(this.threads);
      if (kept.length < this.threads.length) this.threads = kept;
      this.announce(record.id);
      return Promise.resolve();
    }
    const resets = this.resets;
    this.saving = this.saving
      // The body is read when its turn comes: an exchange's merge fills it in.
      .then(() => this.remote.save({ ...record, unread: false, unreadCount: 0 }))
      .then(
        (stored) => {
          // The stored fields (a title written elsewhere, the merged
          // messages' times) come back into the copy at hand.
          if (resets !== this.resets || !stored || typeof stored !== 'object' || stored.id !== record.id) return;
          if (this.deleted.has(record.id)) return;
          const { messages: _m, ...fields } = stored;
          this.threads = this.threads.map((t) => (t.id === record.id ? { ...t, ...fields } : t));
        },
        (e) => this.onError(`Couldn't save this chat: ${errorText(e)}`)
      );
    return this.saving;
  }

  /** A thread as stored, or none (a fetch that fails counts as none). */
  async fetchThread(id) {
    try {
      const doc = this.remote ? await this.remote.get(id) : JSON.parse(String((await this.getThread(id)) ?? 'null'));
      return doc && typeof doc === 'object' && Array.isArray(doc.messages) ? doc : null;
    } catch {
      return null;
    }
  }

  /** Keeps a fetched thread among those at hand. */
  cache(doc) {
    const at = this.threads.findIndex((t) => t.id === doc.id);
    this.threads = at >= 0 ? this.threads.map((t, i) => (i === at ? doc : t)) : [doc, ...this.threads];
  }

  /**
   * Once a reply is in, a thread never titled that has a question of the
   * user's gets a title from its first six messages, applied to the thread
   * as stored now; nothing when a wipe came meanwhile. Failures change nothing.
   */
  async askTitle() {
    if (!this.titler) return;
    const open = this.threads.find((t) => t.id === this.threadId || t.threadId === this.threadId);
    if (!open || isTitled(open) || !open.messages?.some((m) => m.role === 'user')) return;
    const resets = this.resets;
    const id = open.id;
    try {
      const title = String((await this.titler(open.messages.slice(0, 6).map((m) => ({ role: m.role, content: m.content ?? '' })))) ?? '').trim();
      if (!title || resets !== this.resets || this.deleted.has(id)) return;
      await this.saving;
      const fresh = (this.remote ? await this.fetchThread(id) : null) ?? this.threads.find((t) => t.id === id);
      if (!fresh || resets !== this.resets) return;
      const titled = autoTitleIfUntitled(fresh, title, (fresh.messages ?? []).length);
      if (!titled) return;
      this.cache(titled);
      await this.persist(titled);
      this.changed();
    } catch {
      /* no title is no loss */
    }
  }

  /** Once the change is written, the other surface hears which thread changed. */
  announce(id) {
    if (!this.notify) return;
    const resets = this.resets;
    this.store.flush().then(
      () => {
        if (resets !== this.resets) return;
        // The thread as stored now, merged with what another surface wrote
        // meanwhile, is read back.
        this.reload(id);
        this.notify(id, this.from);
      },
      () => {}
    );
  }

  /**
   * Another surface saved thread `id`: the stored copy replaces this one's
   * (a copy with writes of this surface still pending stays), and when it is
   * the open conversation its new messages are shown after those already
   * shown. Nothing changes while this surface is writing a reply.
   */
  async reload(id) {
    if (this.turns.sending) return;
    const resets = this.resets;
    if (this.remote) await this.saving;
    else {
      await this.store.flush().catch(() => {});
      if (this.store.hasPending(id)) return;
    }
    let doc;
    try {
      doc = this.remote ? await this.remote.get(id) : await this.getThread(id).then((text) => (text ? JSON.parse(String(text)) : null));
    } catch (e) {
      console.warn(`${this.logs.refresh}: ${e?.message ?? e}`);
      return;
    }
    if (resets !== this.resets || this.turns.sending) return;
    const at = this.threads.findIndex((t) => t.id === id);
    const open = at >= 0 && (this.threads[at].threadId ?? this.threads[at].id) === this.threadId;
    if (!doc || typeof doc !== 'object' || doc.id !== id || !Array.isArray(doc.messages)) {
      // Deleted elsewhere: gone from the list, while the open one stays shown.
      if (!doc && at >= 0 && !open) {
        this.threads = this.threads.filter((t) => t.id !== id);
        this.changed();
      }
      return;
    }
    if (!this.remote) this.store.adopt(doc);
    this.threads = at >= 0 ? this.threads.map((t, i) => (i === at ? doc : t)) : [doc, ...this.threads];
    // Only an open chat that shows bubbles takes the new messages.
    if ((open || (doc.threadId ?? doc.id) === this.threadId) && this.chatOpen && this.turns.messages.length > 0) {
      const shown = this.turns.messages;
      const prefix = shown.length <= doc.messages.length && shown.every((m, i) => sameMessage(m, doc.messages[i]));
      const added = prefix ? doc.messages.slice(shown.length) : doc.messages;
      this.turns.show(prefix ? [...shown, ...added.map((m) => ({ ...m }))] : doc.messages.map((m) => ({ ...m })));
      // The awaited reply has arrived.
      if (added.some((m) => m.role === 'assistant')) this.endLate();
    }
    this.changed();
  }

  // A reply that ended after the user left its thread is added to that thread.
  deliverDetached(id, texts) {
    const t = this.threads.find((x) => x.id === id || x.threadId === id);
    if (!t) return;
    const add = texts.map((content) => this.stamp({ role: 'assistant', content }));
    const record = { ...t, messages: [...t.messages, ...add], updatedAt: Date.now() };
    this.threads = this.threads.map((x) => (x === t ? record : x));
    this.persist(record);
    if ((t.threadId ?? t.id) === this.threadId) this.turns.show(record.messages);
    this.changed();
  }
}
