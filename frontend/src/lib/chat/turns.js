// One conversation's turns: sending a message, the reply streaming in and
// cut into beats at "|||" (the beat being written grows on screen token by
// token), tool calls, stopping, the queue of messages typed
// meanwhile, and replies that outlive a switch to another thread.
import { sendChat, cancelChat, newGenerationId } from './send.js';

export const WATCHDOG_MS = 120000;
export const STOP_GRACE_MS = 2000;
// The onboarding's written answer: its first beat, then each further one.
export const FIRST_BEAT_MS = 700;
export const BEAT_MS = 1200;
const SEP = '|||';

export const errorLine = (message) => `_Error: ${message}_`;

const sameTools = (a, b) =>
  a === b ||
  (Array.isArray(a) &&
    Array.isArray(b) &&
    a.length === b.length &&
    a.every((t, i) => Object.keys(t).length === Object.keys(b[i]).length && Object.keys(t).every((k) => t[k] === b[i][k])));

function sameMessage(shown, m) {
  const keys = Object.keys(m);
  if (keys.length !== Object.keys(shown).length) return false;
  return keys.every((k) => (k === 'tools' ? sameTools(shown.tools, m.tools) : shown[k] === m[k]));
}

/**
 * The page's copy of the turns' messages (which the turns change in place):
 * a message that did not change since `shown` keeps its object there, so a
 * streamed beat redraws only the bubbles it touched, not the whole thread.
 */
export function snapshotMessages(shown, messages) {
  return messages.map((m, i) => {
    const before = shown[i];
    if (before && sameMessage(before, m)) return before;
    return Array.isArray(m.tools) ? { ...m, tools: m.tools.map((t) => ({ ...t })) } : { ...m };
  });
}

/**
 * `deps`:
 * - send(messages, threadId, onMessage, generationId) and cancel(generationId)
 * - threadId(): the current conversation key
 * - changed(): the messages, sending or thinking state changed
 * - finished({failed, touch}): the turn ended; save the thread (touching
 *   updatedAt when `touch`)
 * - detached(generation): remember where a detached reply belongs;
 *   returns a record id or null
 * - deliverDetached(recordId, beats): a detached reply's text for its thread
 * - toolEnded(): re-read the capture pause
 * - started(turn): a reply was asked for: { question, attachment, before }
 *   (the number of messages on screen before the question)
 * - reported(turn): a reply ended (done or cancelled, also one detached
 *   meanwhile): { cancelled, detached, latencyMs, firstTokenMs,
 *   outputTokens (null when the program did not say), replyChars,
 *   toolCount, hadAttachment }
 * - settled(threadId): no turn of that thread is in flight any more
 * - next(item): sends a queued item {text, attachment, attachmentPrivate}
 *   once nothing is sending; a page routes it through the same steps as a
 *   message typed then (a game phrase or a yes-word acts instead of a turn)
 * - made(message): a message the turns just made (the question, a beat, a
 *   tool row, an error line), before it is shown
 * - errorText(message, thrown, hasText): what an error adds to the beat it
 *   ends (`thrown`: the send itself failed; `hasText`: the beat says
 *   something already), or null for nothing; by default an "_Error: …_" line
 * - markErrors: the beat an error ended is marked `error: true`
 * - timers: setTimeout / clearTimeout; now(): the clock in ms
 */
export class Turns {
  constructor(deps = {}) {
    this.d = {
      send: (m, t, on, g) => sendChat(m, t, on, g),
      cancel: (g) => cancelChat(g),
      threadId: () => null,
      changed: () => {},
      finished: () => {},
      detached: () => null,
      deliverDetached: () => {},
      toolEnded: () => {},
      started: () => {},
      reported: () => {},
      settled: () => {},
      made: () => {},
      errorText: (message) => errorLine(message),
      markErrors: false,
      next: (item) => this.start(item.text, item.attachment, item.attachmentPrivate),
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
      ...deps
    };
    this.messages = [];
    this.queue = [];
    this.sending = false;
    this.thinking = false;
    // While the first answer is late: whom the chat waits for, shown with
    // the typing dots ('' otherwise).
    this.waiting = '';
    this.generation = 0;
    this.generationId = null;
    this._reset();
    this.detachedBuffers = new Map();
    this.inFlight = new Set();
    this.watchdog = null;
    this._scripted = null;
    // What each reply under way measured so far, by its generation.
    this.measures = new Map();
  }

  _reset() {
    this.buffer = '';
    this.beatShown = false;
    this.placeholder = null;
    // The index of the message showing the beat still being written.
    this.live = null;
  }

  /** Shows another thread's messages (the running turn must be detached first). */
  show(messages) {
    this.messages = messages.map((m) => ({ ...m }));
    this.d.changed();
  }

  // A message made here, told to `made` before anything shows it.
  _made(m) {
    this.d.made(m);
    return m;
  }

  _lastAssistant() {
    for (let i = this.messages.length - 1; i >= 0; i--) if (this.messages[i].role === 'assistant') return this.messages[i];
    return null;
  }

  // Puts `text` in a new assistant message (or the tool rows' placeholder);
  // returns its index.
  _place(text) {
    if (!this.beatShown) this.thinking = false;
    this.beatShown = true;
    if (this.placeholder !== null && this.messages[this.placeholder]) {
      const m = this.messages[this.placeholder];
      m.content = text;
      m.thinking = false;
      const at = this.placeholder;
      this.placeholder = null;
      return at;
    }
    this.messages.push(this._made({ role: 'assistant', content: text, tools: [] }));
    return this.messages.length - 1;
  }

  // A whole beat: it ends the growing message, or gets one of its own.
  _showBeat(text) {
    if (this.live !== null && this.messages[this.live]) this.messages[this.live].content = text;
    else this._place(text);
    this.live = null;
  }

  // The text after the last separator so far shows as it arrives; a trailing
  // "|" or "||" may be the start of a separator and waits for the next token.
  _showLive() {
    let text = this.buffer;
    for (let n = SEP.length - 1; n > 0; n--)
      if (text.endsWith(SEP.slice(0, n))) {
        text = text.slice(0, -n);
        break;
      }
    text = text.trim();
    if (!text) return;
    if (this.live !== null && this.messages[this.live]) this.messages[this.live].content = text;
    else this.live = this._place(text);
  }

  _cutBeats() {
    let at = this.buffer.indexOf(SEP);
    while (at >= 0) {
      const beat = this.buffer.slice(0, at).trim();
      this.buffer = this.buffer.slice(at + SEP.length);
      if (beat) this._showBeat(beat);
      at = this.buffer.indexOf(SEP);
    }
  }

  _arm(gen) {
    if (this.watchdog !== null) this.d.clearTimeout(this.watchdog);
    this.watchdog = this.d.setTimeout(() => {
      this.watchdog = null;
      if (gen === this.generation && this.sending) {
        this.detach();
        this.thinking = false;
        this.d.changed();
      }
    }, WATCHDOG_MS);
  }

  /**
   * Sends `text` (with an optional attachment), or queues it while a reply
   * runs. Returns 'queued', 'sent' or 'empty'.
   */
  submit(text, attachment = null, attachmentPrivate = false) {
    const t = String(text ?? '').trim();
    if (!t) {
      if (!this.sending && this.queue.length) return this.submitNext();
      return 'empty';
    }
    if (this.sending) {
      this.enqueue(t, attachment, attachmentPrivate);
      return 'queued';
    }
    this.start(t, attachment, attachmentPrivate);
    return 'sent';
  }

  /** Keeps a message typed while a reply runs for when it has ended. */
  enqueue(text, attachment = null, attachmentPrivate = false) {
    this.queue.push({ text: String(text ?? '').trim(), attachment: attachment ?? null, attachmentPrivate: !!attachmentPrivate });
    this.d.changed();
  }

  /** The oldest queued message goes out (through `next`). */
  submitNext() {
    const next = this.queue.shift();
    if (!next) return 'empty';
    this.d.changed();
    this.d.next(next);
    return 'sent';
  }

  removeQueued(index) {
    this.queue.splice(index, 1);
    this.d.changed();
  }

  /** Starts a reply to `text` (nothing may be sending). */
  start(text, attachment = null, attachmentPrivate = false) {
    if (this.sending) return false;
    this._start(String(text ?? '').trim(), attachment, attachmentPrivate);
    return true;
  }

  _start(text, attachment, attachmentPrivate) {
    this.sending = true;
    const gen = ++this.generation;
    const generationId = newGenerationId();
    this.generationId = generationId;
    this._reset();
    this.d.started({ question: text, attachment: attachment ?? null, before: this.messages.length });
    const user = this._made({ role: 'user', content: text });
    if (attachment) {
      user.attachment = attachment;
      if (attachmentPrivate) user.attachmentPrivate = true;
    }
    this.messages.push(user);
    this.thinking = true;
    this.waiting = '';
    // A reply that never said its last word is forgotten after a few more.
    for (const old of this.measures.keys()) if (old < gen - 8) this.measures.delete(old);
    this.measures.set(gen, { startedAt: this.d.now(), firstTokenAt: null, text: '', tools: 0, hadAttachment: !!attachment });
    const threadId = this.d.threadId();
    this.inFlight.add(threadId);
    this._arm(gen);
    this.d.changed();
    let failed = false;
    const onMessage = (ev) => {
      this._measure(gen, ev);
      if (gen !== this.generation) {
        this._stale(gen, ev);
        return;
      }
      this._arm(gen);
      if (this._event(ev)) failed = true;
    };
    Promise.resolve()
      .then(() => this.d.send(this.messages.map(({ role, content, attachment, attachmentPrivate }) => ({ role, content, attachment, attachmentPrivate })), threadId, onMessage, generationId))
      .catch((e) => {
        this.measures.delete(gen);
        if (gen !== this.generation) return;
        failed = true;
        const msg = typeof e === 'string' ? e : e?.message ?? String(e);
        this._appendError(msg, true);
        this._reset();
        this.sending = false;
        this.thinking = false;
        this.d.finished({ failed: true, touch: false });
        this.d.changed();
      })
      .finally(() => this._afterTurn(gen, threadId, () => failed));
  }

  // One event of the reply of generation `gen` (shown or detached) counted;
  // its end is reported once.
  _measure(gen, ev) {
    const m = this.measures.get(gen);
    if (!m) return;
    if (ev?.type === 'token') {
      if (m.firstTokenAt === null) m.firstTokenAt = this.d.now();
      m.text += String(ev.text ?? '');
    } else if (ev?.type === 'tool_start') {
      m.tools += 1;
    } else if (ev?.type === 'error') {
      this.measures.delete(gen);
    } else if (ev?.type === 'done' || ev?.type === 'cancelled') {
      const tokens = Number(ev.output_tokens);
      this._report(gen, ev.type === 'cancelled', ev.type === 'done' && ev.output_tokens !== undefined && Number.isFinite(tokens) ? tokens : null);
    }
  }

  _report(gen, cancelled, outputTokens) {
    const m = this.measures.get(gen);
    if (!m) return;
    this.measures.delete(gen);
    const now = this.d.now();
    const replyChars = m.text
      .split(SEP)
      .map((b) => b.trim())
      .join('').length;
    this.d.reported({
      cancelled,
      detached: gen !== this.generation,
      latencyMs: Math.max(0, now - m.startedAt),
      firstTokenMs: m.firstTokenAt === null ? null : Math.max(0, m.firstTokenAt - m.startedAt),
      outputTokens,
      replyChars,
      toolCount: m.tools,
      hadAttachment: m.hadAttachment
    });
  }

  _appendError(message, thrown = false) {
    let target = this.placeholder !== null ? this.messages[this.placeholder] : this.beatShown ? this._lastAssistant() : null;
    const line = this.d.errorText(message, thrown, !!target?.content);
    if (target) {
      if (line) target.content = target.content ? `${target.content}\n\n${line}` : line;
    } else {
      target = this._made({ role: 'assistant', content: line ?? '', tools: [] });
      this.messages.push(target);
    }
    if (this.d.markErrors) target.error = true;
  }

  /** Handles one event of the current turn; true when the turn failed. */
  _event(ev) {
    // Anything the reply does ends the wait it may have been in.
    if (ev?.type !== 'waiting') this.waiting = '';
    switch (ev?.type) {
      case 'waiting':
        this.waiting = String(ev.text ?? '');
        break;
      case 'token':
        this.buffer += String(ev.text ?? '');
        this._cutBeats();
        this._showLive();
        break;
      case 'thinking':
        if (this.placeholder !== null) this.messages[this.placeholder].thinking = true;
        else if (!this.beatShown) this.thinking = true;
        break;
      case 'tool_start': {
        const tool = { id: String(ev.id ?? ''), name: String(ev.name ?? ''), arguments: ev.arguments ?? '', status: 'running' };
        if (!this.beatShown && this.placeholder === null) {
          this.messages.push(this._made({ role: 'assistant', content: '', thinking: false, tools: [tool] }));
          this.placeholder = this.messages.length - 1;
          this.thinking = false;
        } else {
          const last = this._lastAssistant();
          if (last) {
            last.tools = [...(last.tools ?? []), tool];
            last.thinking = false;
          }
        }
        break;
      }
      case 'tool_end': {
        const last = this._lastAssistant();
        const tool = last?.tools?.find((t) => t.id === String(ev.id ?? ''));
        if (tool) tool.status = ev.ok ? 'done' : 'error';
        this.d.toolEnded();
        break;
      }
      case 'error':
        this.thinking = false;
        this._appendError(String(ev.message ?? ''));
        this._reset();
        this.sending = false;
        this.d.finished({ failed: true, touch: false });
        this.d.changed();
        return true;
      case 'cancelled':
      case 'done':
        this._finish();
        this.d.toolEnded();
        break;
      default:
        return false;
    }
    this.d.changed();
    return false;
  }

  _finish() {
    const rest = this.buffer.trim();
    this.buffer = '';
    if (rest) this._showBeat(rest);
    if (!this.beatShown) {
      this.thinking = false;
      if (this.placeholder !== null && this.messages[this.placeholder]) this.messages[this.placeholder].thinking = false;
    }
    this.placeholder = null;
    this.sending = false;
    this.d.finished({ failed: false, touch: true });
    this.d.changed();
  }

  _stale(gen, ev) {
    const entry = this.detachedBuffers.get(gen);
    if (!entry) return;
    if (ev?.type === 'token') entry.text += String(ev.text ?? '');
    else if (ev?.type === 'error') entry.error = String(ev.message ?? '');
    if (ev?.type === 'done' || ev?.type === 'cancelled' || ev?.type === 'error') this._deliver(gen);
  }

  _deliver(gen) {
    const entry = this.detachedBuffers.get(gen);
    if (!entry) return;
    this.detachedBuffers.delete(gen);
    const list = entry.text.split(SEP).map((b) => b.trim()).filter(Boolean);
    if (entry.error) list.push(errorLine(entry.error));
    if (list.length) this.d.deliverDetached(entry.recordId, list);
  }

  _afterTurn(gen, threadId, failed) {
    if (this.watchdog !== null && gen === this.generation) {
      this.d.clearTimeout(this.watchdog);
      this.watchdog = null;
    }
    this._deliver(gen);
    if (gen === this.generation && this.sending) {
      this.sending = false;
      this.d.finished({ failed: false, touch: false });
      this.d.changed();
    }
    if (gen === this.generation) this.generationId = null;
    this.inFlight.delete(threadId);
    this.d.settled(threadId);
    if (gen === this.generation && !this.sending && !failed() && this.queue.length) this.submitNext();
  }

  /**
   * An answer written beforehand (the onboarding's first exchange): the
   * question is shown and the answer follows one beat at a time, the first
   * after FIRST_BEAT_MS and each further one BEAT_MS later. It stops when
   * another thread is opened meanwhile.
   */
  script(question, reply) {
    if (this.sending) return false;
    this.sending = true;
    const gen = ++this.generation;
    this.generationId = null;
    this._reset();
    this._scripted = gen;
    const threadId = this.d.threadId();
    const list = String(reply ?? '')
      .split(SEP)
      .map((b) => b.trim())
      .filter(Boolean);
    this.messages.push(this._made({ role: 'user', content: String(question).trim() }));
    this.thinking = true;
    this.d.changed();
    const current = () => gen === this.generation && this.d.threadId() === threadId;
    const end = () => {
      if (this._scripted === gen) this._scripted = null;
      if (!current()) return;
      this.sending = false;
      this.thinking = false;
      this.d.finished({ failed: false, touch: true, title: false });
      this.d.changed();
      if (this.queue.length) this.submitNext();
    };
    const step = (i) => {
      if (!current()) return end();
      if (i >= list.length) return end();
      this.d.setTimeout(
        () => {
          if (!current()) return end();
          this.thinking = false;
          this.messages.push(this._made({ role: 'assistant', content: list[i], tools: [] }));
          this.d.changed();
          step(i + 1);
        },
        i === 0 ? FIRST_BEAT_MS : BEAT_MS
      );
    };
    step(0);
    return true;
  }

  /** Stops the running reply; finished here when the program never confirms. */
  stop() {
    if (!this.sending || !this.generationId) return false;
    const gen = this.generation;
    Promise.resolve()
      .then(() => this.d.cancel(this.generationId))
      .catch(() => console.warn('chat cancel failed'));
    this.d.setTimeout(() => {
      if (gen === this.generation && this.sending) {
        this._report(gen, true, null);
        this._finish();
      }
    }, STOP_GRACE_MS);
    return true;
  }

  /** The running reply goes on in the background into its own thread. */
  detach() {
    if (!this.sending) return;
    // A written answer has nothing more to write into its thread.
    const scripted = this._scripted === this.generation;
    const recordId = this.d.detached(this.generation);
    if (recordId && !scripted) {
      this.detachedBuffers.set(this.generation, { recordId, text: this.buffer, error: null });
      // The growing beat goes on in its own thread: shown here too it would
      // be saved twice.
      const m = this.live !== null ? this.messages[this.live] : null;
      if (m) {
        if (m.tools?.length) m.content = '';
        else this.messages.splice(this.live, 1);
      }
    }
    this.generation += 1;
    this._reset();
    this.sending = false;
    this.thinking = false;
    this.generationId = null;
  }
}
