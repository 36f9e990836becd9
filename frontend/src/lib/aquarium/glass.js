// The glass the program draws behind the stack's bubbles, when it can: the
// page lists each glass element of the stack as it is drawn this frame,
// and the program's glass layer draws under those rectangles.

/** Corner radius by element kind, at an on-screen scale of 1. */
export const GLASS_RADIUS = Object.freeze({ bubble: 19, pending: 13, suggestion: 13 });
/** While the stack fades at its far end, this much of it there has no glass. */
export const FAR_FADE_EXCLUDED = 32;
const MIN_SIDE = 2;

/**
 * The glass items of the stack. `elements`: the assistant bubbles, the
 * pending row and the suggestions as drawn, each {id, kind, x, y, w, h,
 * scale, opacity} (screen rectangle, on-screen scale, opacity with the
 * stack's and every ancestor's); `view`: the stack's visible box {x, y, w,
 * h}, `up` (its far end is its top) and `fading` (it fades there). An
 * element is cut to the part of it in view and listed when at least 2 px
 * of it is left each way and it is not fully transparent.
 */
export function stackGlass(elements, { view, up = true, fading = false }) {
  if (!view || !(view.w > 0) || !(view.h > 0)) return [];
  let top = view.y;
  let bottom = view.y + view.h;
  if (fading) {
    if (up) top += FAR_FADE_EXCLUDED;
    else bottom -= FAR_FADE_EXCLUDED;
  }
  const out = [];
  for (const e of elements) {
    const x0 = Math.max(e.x, view.x);
    const x1 = Math.min(e.x + e.w, view.x + view.w);
    const y0 = Math.max(e.y, top);
    const y1 = Math.min(e.y + e.h, bottom);
    const alpha = Math.min(1, Math.max(0, e.opacity));
    if (x1 - x0 < MIN_SIDE || y1 - y0 < MIN_SIDE || !(alpha > 0) || !Number.isFinite(alpha)) continue;
    const scale = Number.isFinite(e.scale) && e.scale > 0 ? e.scale : 1;
    out.push({ id: e.id, x: x0, y: y0, w: x1 - x0, h: y1 - y0, r: (GLASS_RADIUS[e.kind] ?? GLASS_RADIUS.bubble) * scale, alpha, lens: false });
  }
  return out;
}

/**
 * The look of a free drop from the flag panel's state: `none` (no glass
 * bubble, no lens) exactly when the setting `aquarium_free_drop` is `none`,
 * else `glass`.
 */
export function freeDropLook(panel) {
  const settings = Array.isArray(panel?.settings) ? panel.settings : [];
  return settings.some((s) => s?.key === 'aquarium_free_drop' && s.value === 'none') ? 'none' : 'glass';
}
