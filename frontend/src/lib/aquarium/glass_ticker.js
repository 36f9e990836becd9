// The stack's glass is read every frame while the stack moves (rows coming,
// going, sinking, growing, scrolling, the drop's edge moving) and for
// 120 ms after; nothing is read or sent while it stands still.

/**
 * `enabled()` says whether the program draws glass behind the stack's
 * bubbles; `read()` reads and sends the glass for one frame; `moving()` says
 * whether an animation still runs in the stack once a frame was read.
 */
export function createGlassTicker({
  enabled,
  read,
  moving,
  now = () => performance.now(),
  frame = (f) => requestAnimationFrame(f),
  cancelFrame = (id) => cancelAnimationFrame(id)
}) {
  let glassFrame = null;
  let glassUntil = 0;
  function glassTick() {
    glassFrame = null;
    read();
    if (moving()) glassUntil = Math.max(glassUntil, now() + 120);
    if (now() < glassUntil) glassFrame = frame(glassTick);
  }
  return {
    poke() {
      if (!enabled()) return;
      glassUntil = now() + 120;
      glassFrame ??= frame(glassTick);
    },
    stop() {
      if (glassFrame !== null) cancelFrame(glassFrame);
    }
  };
}
