// The drop's composer: a one-line text field that grows with what is typed
// up to a cap and scrolls inside beyond it, in a row at least as tall as the
// drop's own opening. Lengths are page pixels at 100 % text; the field's
// follow the user's text scale, the row's floor does not.

export const FIELD_MIN = 22;
export const FIELD_MAX = 132;
export const COMPOSER_MIN = 36;
// The row's room above and below its field.
export const COMPOSER_PAD = 14;

/** The field's height for content `wanted` px tall at `scale`. */
export function fieldHeight(wanted, scale = 1) {
  const s = scale > 0 ? scale : 1;
  return Math.min(FIELD_MAX * s, Math.max(FIELD_MIN * s, Number(wanted) || 0));
}

/** The composer row's height around a field `field` px tall. */
export function composerHeight(field) {
  return Math.max(COMPOSER_MIN, field + COMPOSER_PAD);
}

/**
 * Fits a text field to its content: measured from its smallest height, held
 * between the bounds, scrolling only when the content is past the cap.
 * Returns the height it was given.
 */
export function fitField(el, scale = 1) {
  el.style.height = `${fieldHeight(0, scale)}px`;
  const wanted = el.scrollHeight;
  const h = fieldHeight(wanted, scale);
  el.style.height = `${h}px`;
  el.style.overflowY = wanted > h + 0.5 ? 'auto' : 'hidden';
  return h;
}
