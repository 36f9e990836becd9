// How the rows of the drop's message stack come in and how its open panel
// leaves. Rows move on the same spring as the drop's panel, but as CSS
// animations (the spring turned into a timing curve), so a row that has
// arrived costs no frames at all.
import { springEasing } from './springs.js';
import { runningToolLabel } from '../chat/tools.js';

/** The spring every row entry follows. */
export const ROW_SPRING = Object.freeze({ duration: 0.5, bounce: 0.12 });

/** A leaving panel shrinks to this scale while it fades and blurs away. */
export const PANEL_LEAVE = Object.freeze({ ms: 220, scale: 0.6, blur: 6 });
/** With reduced motion rows and the panel only fade, this long. */
export const PLAIN_FADE_MS = 160;

/**
 * The entry of one stack row, as an inline `animation` and the custom
 * properties its keyframes read.
 * - `kind`: `restored` (shown again on opening; slides in from past the
 *   stack's height, delayed per position), `history` (earlier messages of a
 *   thread shown with a note's reply; slide 6 px and fade in, delayed per
 *   `rank`) or `other` (comes in from the drop by its distance to it; a
 *   note's beats all by the largest). A landing reply is not given one: it
 *   grows frame by frame, held off the row before it (`landingScale`).
 * - `towards`: +1 when the drop is below the row (stack growing up), −1 above.
 */
export function rowEntry({ kind, distance = 0, position = 0, rank = 0, stackHeight = 0, towards = 1, reduced = false }) {
  if (reduced) return { animation: `aq-row-fade ${PLAIN_FADE_MS}ms linear both`, vars: {} };
  const e = springEasing(ROW_SPRING);
  const run = (name, delay) => `${name} ${e.duration}ms ${e.curve} ${Math.round(delay)}ms both`;
  switch (kind) {
    case 'history':
      return { animation: run('aq-row-in', 36 * rank), vars: { '--aq-dy': `${towards * 6}px`, '--aq-s': '1', '--aq-o': '0' } };
    case 'restored':
      return { animation: run('aq-row-in', 36 * position), vars: { '--aq-dy': `${towards * (stackHeight + 12)}px`, '--aq-s': '0.96', '--aq-o': '1' } };
    default:
      return { animation: run('aq-row-in', 0), vars: { '--aq-dy': `${towards * Math.max(0, distance)}px`, '--aq-s': '0.94', '--aq-o': '0.4' } };
  }
}

/**
 * Which entry a row gets: earlier messages shown with a note's reply come in
 * as history, a note's beats from the drop, bubbles the conversation brought
 * back on opening as restored ones, and a new reply lands.
 */
export function rowKind({ role, restored = false, history = null, group = null }) {
  if (Number.isInteger(history)) return 'history';
  if (group) return 'other';
  if (restored) return 'restored';
  return role === 'assistant' ? 'landing' : 'other';
}

/** How many bubbles the stack shows of a conversation. */
export const SHOWN_ROWS = 8;

/**
 * Marks what a reply to a note shows of the thread it belongs to: its
 * latest messages up to and including the last one the user wrote, as many
 * as fit with the note's `beats` into the shown rows, each with its history
 * rank (the oldest highest); the thread's other messages are `hidden` from
 * the stack (they stay in the conversation). Returns new message objects.
 */
export function withHistory(messages, beats) {
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  const room = Math.max(0, SHOWN_ROWS - beats);
  const from = Math.max(0, lastUser + 1 - room);
  const count = lastUser + 1 - from;
  return messages.map((m, i) => {
    const { history: _h, group: _g, hidden: _x, ...rest } = m;
    if (i >= from && i <= lastUser) return { ...rest, history: count - 1 - (i - from) };
    return { ...rest, hidden: true };
  });
}

/**
 * The rows of the stack, oldest first: the conversation's shown messages (at
 * most the last eight). The beat a reply is writing, while it has no text, is
 * `pending` (shown only once `pending` is due) with the label of the tool the
 * reply is running. A reply another window is writing on the thread
 * (`elsewhere`) has a pending row of its own once due; for an empty
 * conversation the `suggestions` row. Each row has its `key` (new for
 * each conversation shown, `epoch`), `role`, `index` in the conversation
 * and `position` in the stack.
 */
export function stackRows(messages, { sending = false, pending = false, elsewhere = false, epoch = 0, suggestions = [] } = {}) {
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  let live = null;
  messages.forEach((m, i) => {
    if (sending && m.role === 'assistant' && i > lastUser && (m.text || m.tools?.length)) live = m;
  });
  const shown = [];
  let beat = null;
  messages.forEach((m, i) => {
    if (m.hidden) return;
    const replying = sending && m.role === 'assistant' && i > lastUser;
    if (m.role === 'assistant' && !m.text && replying) {
      // The beat being written shows what the reply is doing until its text
      // comes, once it has been on its way a moment.
      // Like the stack's other rows it comes in, and its text lands as a
      // reply does, so the two are rows of their own (the same bubble).
      if (pending) beat = { key: `${epoch}:${i}:pending`, role: m.role, index: i, message: m, pending: true, label: runningToolLabel((m.tools?.length ? m : live)?.tools) };
      return;
    }
    if (m.role === 'assistant' && !m.text && !m.tools?.length) return;
    shown.push({ key: `${epoch}:${i}`, role: m.role, index: i, message: m });
  });
  const rows = shown.slice(-SHOWN_ROWS);
  if (beat) rows.push(beat);
  if (pending && elsewhere) rows.push({ key: 'pending', role: 'assistant', index: messages.length, pending: true, label: null });
  if (suggestions.length && !sending && rows.length === 0) rows.push({ key: 'suggestions', role: 'assistant', index: messages.length, suggestions });
  return rows.map((r, position) => ({ ...r, position }));
}

/** Rows sinking towards the drop, newest first, and staying there. */
export const SINK = Object.freeze({ ms: 340, stepMs: 32, scale: 0.94, opacity: 0.4, easing: 'cubic-bezier(0.32, 0, 0.67, 0)' });

/**
 * The sink of one row as an inline `animation` and its custom properties:
 * `order` counts from the newest row (0), `distance` is the row's distance
 * to the drop's edge (at least 12 px). With reduced motion it only fades.
 */
export function rowSink({ order = 0, distance = 0, towards = 1, reduced = false }) {
  const delay = SINK.stepMs * order;
  if (reduced) return { animation: `aq-row-sink ${PLAIN_FADE_MS}ms linear ${delay}ms forwards`, vars: { '--aq-dy': '0px', '--aq-s': '1', '--aq-o': String(SINK.opacity) } };
  return {
    animation: `aq-row-sink ${SINK.ms}ms ${SINK.easing} ${delay}ms forwards`,
    vars: { '--aq-dy': `${towards * Math.max(12, distance)}px`, '--aq-s': String(SINK.scale), '--aq-o': String(SINK.opacity) }
  };
}

/** How long a sink of `rows` rows takes until its last row has arrived. */
export function sinkMs(rows, reduced = false) {
  return (reduced ? PLAIN_FADE_MS : SINK.ms) + SINK.stepMs * Math.max(0, rows - 1);
}

/** A row rising again from below the stack (a parked stack coming back). */
export function rowRise({ position = 0, stackHeight = 0, towards = 1, reduced = false }) {
  if (reduced) return { animation: `aq-row-fade ${PLAIN_FADE_MS}ms linear both`, vars: {} };
  const e = springEasing(ROW_SPRING);
  return {
    animation: `aq-row-in ${e.duration}ms ${e.curve} ${90 + 28 * position}ms both`,
    vars: { '--aq-dy': `${towards * (stackHeight + 12)}px`, '--aq-s': '0.96', '--aq-o': '0.4' }
  };
}

const smoothstep = (t) => t * t * (3 - 2 * t);

/**
 * A row leaving the stack while it stays open, as a transition of Svelte's
 * kind (`t` from 1 to 0): it fades, moves 10 px away from the drop, shrinks
 * by 0.95 and blurs up to 12 px over 520 ms, 45 ms later per position (at
 * most six). `none`: the row goes at once (a sinking or parked stack, the
 * pending row).
 */
export function rowExit({ position = 0, towards = 1, reduced = false, none = false }) {
  if (none) return { duration: 0 };
  if (reduced) return { duration: PLAIN_FADE_MS, css: (t) => `opacity: ${t.toFixed(3)}` };
  return {
    duration: 520,
    delay: 45 * Math.min(Math.max(0, position), 6),
    easing: smoothstep,
    css: (t, u) =>
      `opacity: ${t.toFixed(3)}; translate: 0 ${(-towards * 10 * u).toFixed(2)}px; scale: ${(1 - 0.05 * u).toFixed(4)}; filter: blur(${(12 * u).toFixed(2)}px)`
  };
}

/** A landing reply is done growing at this scale. */
export const LANDED = 0.999;

/**
 * The scale a landing reply is drawn at: the spring's, but never so large
 * that its far edge comes within `gap` px of the row before it. `near` is
 * the edge the reply grows from (towards the drop), `before` the near edge
 * of the row before it as drawn now (null when there is none), `height` the
 * reply's own; `towards` +1 when the drop is below.
 */
export function landingScale({ value, height, near, before = null, towards = 1, gap = 6 }) {
  const s = Math.max(0, value);
  if (before === null || !(height > 0)) return s;
  const room = towards > 0 ? near - before - gap : before - near - gap;
  return Math.max(0, Math.min(s, room / height));
}

/** The share of the screen's height the stack may take, and its bounds. */
export const SHARE = Object.freeze({ min: 0.15, max: 0.85, initial: 1 / 3 });
const clampShare = (v) => Math.min(Math.max(Number.isFinite(v) ? v : SHARE.initial, SHARE.min), SHARE.max);

/**
 * The stack's greatest height: a share of the screen (0.15 to 0.85) but
 * never past the menu bar (growing up) or the screen's foot (growing down),
 * and never under 80 px, plus its 28 px of ends.
 */
export function stackMaxHeight({ grows, edge, screenHeight, menuBar = 0, share = SHARE.initial }) {
  const s = clampShare(share);
  const room = grows === 'up' ? edge - menuBar - 22 : screenHeight - edge - 26;
  return Math.max(80, Math.min(screenHeight * s, room)) + 28;
}

/**
 * How the stack hangs off the drop: its column is the open drop's, 18 px
 * wider on each side, with 28 px side insets (room for the rows' own
 * motion and blur, kept out of the mouse's way); rows 6 px apart; 18 px
 * free at its far end and 10 px at the end on the drop.
 */
export const STACK = Object.freeze({ widen: 18, inset: 28, gap: 6, far: 18, near: 10 });

/**
 * The stack's box: `grows` up or down from the drop's edge as drawn now
 * (`edge`, its near end), in the open layout's `column`, moved sideways by
 * `dx` (the drop's offset from where it is going); its greatest height is
 * worked out from the layout's own edge (`layoutEdge`), so that it does not
 * change while the drop moves. `x`, `w`, `near` and, for the side the box
 * is placed from, `top` (growing down) or `bottom` (growing up, from the
 * screen's foot).
 */
export function stackBox({ grows, column, edge, layoutEdge = edge, dx = 0, screen, share = SHARE.initial }) {
  const up = grows !== 'down';
  const max = stackMaxHeight({ grows: up ? 'up' : 'down', edge: layoutEdge, screenHeight: screen.height, menuBar: screen.menuBar ?? 0, share });
  const box = { up, x: column.x - STACK.widen + dx, w: column.w + 2 * STACK.widen, near: edge, max };
  if (up) box.bottom = screen.height - edge;
  else box.top = edge;
  return box;
}

/**
 * The share a drag of the stack's handle asks for: the pointer's distance
 * from the stack's near end (`near`, the drop's edge) less the stack's ends,
 * as a share of the screen's height, within 0.15 and 0.85 (so a drag past
 * the screen's end stops there).
 */
export function dragShare({ grows, near, y, screenHeight }) {
  const d = grows === 'down' ? y - near : near - y;
  return clampShare((d - STACK.far - STACK.near) / screenHeight);
}

/**
 * What of the stack takes the mouse: while it scrolls its whole box less
 * its side insets; otherwise each row's own box, cut to the stack's
 * height, when something of it is left. `box` and `rows` are rectangles
 * {x, y, w, h} on the screen.
 */
export function stackHits({ box, scrolls = false, rows = [] }) {
  if (!box || !(box.w > 0) || !(box.h > 0)) return [];
  if (scrolls) return [{ x: box.x + STACK.inset, y: box.y, w: Math.max(0, box.w - 2 * STACK.inset), h: box.h }];
  const out = [];
  for (const r of rows) {
    if (!r || !(r.w > 0)) continue;
    const y0 = Math.max(r.y, box.y);
    const y1 = Math.min(r.y + r.h, box.y + box.h);
    if (y1 - y0 > 1) out.push({ x: r.x, y: y0, w: r.w, h: y1 - y0 });
  }
  return out;
}

/**
 * Conversation starters as the composer offers them: entries with a prompt
 * (trimmed), each prompt once, labelled by their label or else the prompt,
 * two at most.
 */
export function normaliseSuggestions(list) {
  const out = [];
  const seen = new Set();
  for (const c of Array.isArray(list) ? list : []) {
    const prompt = typeof c?.prompt === 'string' ? c.prompt.trim() : '';
    if (!prompt || seen.has(prompt)) continue;
    seen.add(prompt);
    const label = typeof c.label === 'string' && c.label.trim() ? c.label.trim() : prompt;
    out.push({ label, prompt });
    if (out.length === 2) break;
  }
  return out;
}
