// How the rows of the drop's message stack come in and how its open panel
// leaves. Rows move on the same spring as the drop's panel, but as CSS
// animations (the spring turned into a timing curve), so a row that has
// arrived costs no frames at all.
import { springEasing } from './springs.js';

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
 *   stack's height, delayed per position), `landing` (a new reply; grows
 *   from nothing at its corner nearest the drop, its opacity twice its
 *   scale) or `other` (comes in from the drop by its distance to it).
 * - `towards`: +1 when the drop is below the row (stack growing up), −1 above.
 */
export function rowEntry({ kind, distance = 0, position = 0, stackHeight = 0, towards = 1, reduced = false }) {
  if (reduced) return { animation: `aq-row-fade ${PLAIN_FADE_MS}ms linear both`, vars: {} };
  const e = springEasing(ROW_SPRING);
  const run = (name, delay, curve = e.curve) => `${name} ${e.duration}ms ${curve} ${Math.round(delay)}ms both`;
  switch (kind) {
    case 'landing':
      return {
        animation: `${run('aq-row-grow', 0)}, ${run('aq-row-appear', 0, springEasing(ROW_SPRING, 2).curve)}`,
        vars: { '--aq-origin': towards > 0 ? 'bottom left' : 'top left' }
      };
    case 'restored':
      return { animation: run('aq-row-in', 36 * position), vars: { '--aq-dy': `${towards * (stackHeight + 12)}px`, '--aq-s': '0.96', '--aq-o': '1' } };
    default:
      return { animation: run('aq-row-in', 0), vars: { '--aq-dy': `${towards * Math.max(0, distance)}px`, '--aq-s': '0.94', '--aq-o': '0.4' } };
  }
}

/** Which entry a row gets: rows shown when the stack opened are restored. */
export function rowKind({ index, restoredBelow, role }) {
  if (index < restoredBelow) return 'restored';
  return role === 'assistant' ? 'landing' : 'other';
}
