// The aquarium settings page: bar positions and the push-to-open choice.
import { invoke } from '$lib/host.js';
import { EV, send } from '$lib/events.js';
import { readPushToOpen, writePushToOpen } from '$lib/storage.js';

export const POSITIONS = Object.freeze([
  { value: 'top', label: 'Top (notch)' },
  { value: 'left', label: 'Left edge' },
  { value: 'right', label: 'Right edge' },
  { value: 'bottom', label: 'Bottom edge' },
  { value: 'bottom-left', label: 'Bottom-left corner' },
  { value: 'bottom-right', label: 'Bottom-right corner' }
]);

export { readPushToOpen, writePushToOpen };

/** A position the page knows, else the top. */
export function knownPosition(p) {
  return POSITIONS.some((x) => x.value === p) ? p : 'top';
}

/** Whether the drop runs in this launch and is tucked away: {drop, hidden}; a failed read is the bar, shown. */
export async function readDrop(call = invoke) {
  try {
    if ((await call('aquarium_active')) !== true) return { drop: false, hidden: false };
    const dock = await call('aquarium_dock_get').catch(() => null);
    return { drop: true, hidden: dock?.hidden === true };
  } catch {
    return { drop: false, hidden: false };
  }
}

/** Tells the drop to hide or come back; `from` is the page asking. */
export function sendDropHidden(hidden, from) {
  send(EV.aquariumHide, hidden, { from }).catch(() => {});
}

/** The top bar's auto-hide as the program holds it (off when unreadable). */
export async function readAutoHide(call = invoke) {
  try {
    const v = await call('companion_chat_get_peek_auto_hide');
    return typeof v === 'boolean' ? v : false;
  } catch {
    return false;
  }
}

/** Asks for the opposite auto-hide; the new value once the program took it, else throws. */
export async function flipAutoHide(current, call = invoke) {
  await call('companion_chat_set_peek_auto_hide', { autoHide: !current });
  return !current;
}
