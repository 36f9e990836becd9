// An open composer nobody uses closes by itself. What the user does (typing,
// keys, the pointer over the stack) starts its clock again, and so does
// anything going on in it: text waiting in the field, a reply being
// written, a parked stack, a drag. How long it waits depends on what it
// shows: a conversation is given time to be read, a field with the
// keyboard time to be typed into, an untouched empty drop only a moment.

export const IDLE_CHECK_MS = 450;
export const IDLE_CONVERSATION_MS = 120000;
export const IDLE_FOCUSED_MS = 12000;
export const IDLE_MS = 3500;

/** How long an idle composer stays open. */
export function idleLimit({ bubbles = false, focused = false }) {
  return bubbles ? IDLE_CONVERSATION_MS : focused ? IDLE_FOCUSED_MS : IDLE_MS;
}

/** Whether the composer is in use right now, whatever the user last did. */
export function inUse({ text = '', sending = false, parked = false, dragging = false }) {
  return text !== '' || sending || parked || dragging;
}

/**
 * One look at the composer at `now` (ms), its clock started at `since`:
 * the clock's new start, and whether to close it.
 */
export function idleCheck(state, now) {
  if (inUse(state)) return { since: now, close: false };
  return { since: state.since, close: now - state.since >= idleLimit(state) };
}
