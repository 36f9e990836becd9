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
 *   `rank`), `landing` (a new reply; grows from nothing at its corner
 *   nearest the drop, its opacity twice its scale) or `other` (comes in
 *   from the drop by its distance to it; a note's beats all by the largest).
 * - `towards`: +1 when the drop is below the row (stack growing up), −1 above.
 */
export function rowEntry({ kind, distance = 0, position = 0, rank = 0, stackHeight = 0, towards = 1, reduced = false }) {
  if (reduced) return { animation: `aq-row-fade ${PLAIN_FADE_MS}ms linear both`, vars: {} };
  const e = springEasing(ROW_SPRING);
  const run = (name, delay, curve = e.curve) => `${name} ${e.duration}ms ${curve} ${Math.round(delay)}ms both`;
  switch (kind) {
    case 'landing':
      return {
        animation: `${run('aq-row-grow', 0)}, ${run('aq-row-appear', 0, springEasing(ROW_SPRING, 2).curve)}`,
        vars: { '--aq-origin': towards > 0 ? 'bottom left' : 'top left' }
      };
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
 * as history, a note's beats from the drop, rows shown when the stack opened
 * as restored ones, and a new reply lands.
 */
export function rowKind({ index, restoredBelow, role, history = null, group = null }) {
  if (Number.isInteger(history)) return 'history';
  if (group) return 'other';
  if (index < restoredBelow) return 'restored';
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
 * most the last eight; a reply still being written is withheld while the
 * pending row stands for it), then the pending row when `pending`, with the
 * label of the tool the reply is running. Each row has its `key`, `role`,
 * `index` in the conversation and `position` in the stack.
 */
export function stackRows(messages, { sending = false, pending = false } = {}) {
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  const shown = [];
  let live = null;
  messages.forEach((m, i) => {
    if (m.hidden) return;
    const replying = sending && m.role === 'assistant' && i > lastUser;
    if (replying) live = m;
    if (m.role === 'assistant' && !m.content && (replying || !m.tools?.length)) return;
    shown.push({ key: `m${i}`, role: m.role, index: i, message: m });
  });
  const rows = shown.slice(-SHOWN_ROWS);
  if (pending && sending) rows.push({ key: 'pending', role: 'assistant', index: messages.length, pending: true, label: runningToolLabel(live?.tools) });
  return rows.map((r, position) => ({ ...r, position }));
}
