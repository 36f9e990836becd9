// The aquarium settings page: bar positions and the push-to-open choice.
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
