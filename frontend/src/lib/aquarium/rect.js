// Rectangles handed to the host: whole pixels that cover the drawn area,
// and no part outside the screen.

/** The smallest rectangle of whole pixels covering `r`. */
export const roundRect = (r) => {
  const x = Math.floor(r.x);
  const y = Math.floor(r.y);
  return { x, y, w: Math.ceil(r.x + r.w) - x, h: Math.ceil(r.y + r.h) - y };
};

/** The part of `r` on a screen of `screen.width` × `screen.height`. */
export const clipRect = (r, screen) => {
  const x = Math.max(0, r.x);
  const y = Math.max(0, r.y);
  return { x, y, w: Math.min(screen.width, r.x + r.w) - x, h: Math.min(screen.height, r.y + r.h) - y };
};

/**
 * The box of whole pixels around `r` with `pad` on every side, cut to a
 * screen of `screen.width` × `screen.height`; null when nothing of it is
 * on the screen.
 */
export const paddedBox = (r, pad, screen) => {
  const x0 = Math.max(0, Math.floor(r.x - pad));
  const y0 = Math.max(0, Math.floor(r.y - pad));
  const x1 = Math.min(screen.width, Math.ceil(r.x + r.w + pad));
  const y1 = Math.min(screen.height, Math.ceil(r.y + r.h + pad));
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
};
