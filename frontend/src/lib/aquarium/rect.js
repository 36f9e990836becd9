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
