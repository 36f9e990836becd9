// The composer's text box grows with its text up to a limit set by the
// window's height, and scrolls beyond it.

/** The box's tallest height: 45% of the window in whole lines of 20px, 120 to 360px. */
export function composerLimit(innerHeight) {
  return Math.max(120, Math.min(360, Math.floor((innerHeight * 0.45) / 20) * 20));
}

/** Sizes `box` to its text, at most `limit` pixels tall. */
export function fitComposer(box, limit) {
  if (!box) return;
  box.style.height = 'auto';
  const h = box.scrollHeight;
  box.style.height = `${Math.min(h, limit)}px`;
  box.style.overflowY = h > limit ? 'auto' : 'hidden';
}
