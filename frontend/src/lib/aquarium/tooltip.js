// The drop's one shared tooltip: any control with a `data-tip` shows it after
// a short hover, on the side it prefers (`data-tip-side`) when the tip fits
// there, else on the next side that has room, and never under the menu bar
// or the notch or off the screen.

export const TIP_DELAY_MS = 450;
export const TIP_GAP = 6;
export const TIP_INSET = 4;
const SIDES = ['above', 'below', 'left', 'right'];
const OPPOSITE = { above: 'below', below: 'above', left: 'right', right: 'left' };

/** The side a control asks for; `below` unless it names one of the four. */
export const sideOf = (value) => (SIDES.includes(value) ? value : 'below');

/** The sides tried in order for a preferred side. */
export function sideOrder(preferred) {
  const p = sideOf(preferred);
  const vertical = p === 'above' || p === 'below';
  return [p, OPPOSITE[p], ...(vertical ? ['right', 'left'] : ['below', 'above'])];
}

/** The free band at the top: the menu bar or the notch, whichever is taller. */
export const topBand = (screen) => Math.max(screen?.menuBar ?? 0, screen?.notch?.height ?? 0);

/**
 * Where a tip of `size` {w, h} goes beside the control's rectangle `a`
 * {x, y, w, h} on `screen` {width, height, menuBar, notch}: {x, y, side}.
 */
export function placeTip(a, size, preferred, screen) {
  const top = topBand(screen) + TIP_INSET;
  const left = TIP_INSET;
  const right = screen.width - TIP_INSET;
  const bottom = screen.height - TIP_INSET;
  const room = {
    above: a.y - TIP_GAP - top,
    below: bottom - (a.y + a.h + TIP_GAP),
    left: a.x - TIP_GAP - left,
    right: right - (a.x + a.w + TIP_GAP)
  };
  const need = { above: size.h, below: size.h, left: size.w, right: size.w };
  const order = sideOrder(preferred);
  let side = order.find((s) => room[s] >= need[s]);
  if (!side) side = order.reduce((best, s) => (room[s] > room[best] ? s : best), order[0]);
  let x;
  let y;
  if (side === 'above' || side === 'below') {
    x = a.x + a.w / 2 - size.w / 2;
    y = side === 'above' ? a.y - TIP_GAP - size.h : a.y + a.h + TIP_GAP;
  } else {
    y = a.y + a.h / 2 - size.h / 2;
    x = side === 'left' ? a.x - TIP_GAP - size.w : a.x + a.w + TIP_GAP;
  }
  x = Math.min(Math.max(x, left), Math.max(left, right - size.w));
  y = Math.min(Math.max(y, top), Math.max(top, bottom - size.h));
  return { x: Math.round(x), y: Math.round(y), side };
}

/** The control with a tip at or above `el`, or null. */
export function tipTarget(el) {
  const t = el && typeof el.closest === 'function' ? el.closest('[data-tip]') : null;
  return t && String(t.getAttribute('data-tip') ?? '').trim() ? t : null;
}
