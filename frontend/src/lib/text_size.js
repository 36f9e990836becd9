// The aquarium text size as CSS: one variable per base font size the
// aquarium surfaces use, named "--aquarium-font-" and the size with its
// decimal point written as "-", holding the base size times the text size.
// Rules take their sizes from them with the base as fall-back
// (`font-size: var(--aquarium-font-12, 12px)`), so a page that sets none
// draws at 100 %.

export const FONT_SIZES = Object.freeze([9, 9.5, 10, 10.5, 11, 11.5, 12, 12.5, 13, 14, 15, 16]);

/** [name, value] pairs for a text size in percent. */
export function fontVars(textSize) {
  return FONT_SIZES.map((b) => [`--aquarium-font-${String(b).replace('.', '-')}`, `${((b * textSize) / 100).toFixed(3)}px`]);
}

/**
 * Sets the variables on `el`, and `--aquarium-text-scale` (the size as a
 * factor) for the sizes that grow with the text: fields, chips, boxes that
 * hold text.
 */
export function applyTextSize(el, textSize) {
  for (const [k, v] of fontVars(textSize)) el.style.setProperty(k, v);
  el.style.setProperty('--aquarium-text-scale', String(textSize / 100));
}
