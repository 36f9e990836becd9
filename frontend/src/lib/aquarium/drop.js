// What the drop reports and keeps: the saved dock record, its menu, the
// rectangles that take the mouse (everything else lets clicks through) and
// the glass items drawn under the page.

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

/** Whether a saved dock was hidden, and until when (ms since the epoch). */
export function readHidden(value) {
  const v = value && typeof value === 'object' ? value : {};
  return { hidden: v.hidden === true, hiddenUntil: v.hidden === true && finite(v.hiddenUntil) ? v.hiddenUntil : null };
}

/** The dock as stored, with the screen it was chosen on and what the page keeps beside it. */
export function dockRecord(dock, { hidden = false, hiddenUntil = null, stackShare = 1 / 3, ref = null } = {}) {
  const out = { ...dock, hidden, stackShare };
  if (ref) out.ref = ref;
  if (hidden && finite(hiddenUntil)) out.hiddenUntil = hiddenUntil;
  return out;
}

/** Where a hidden drop takes the mouse: its shape and 10 px around it, on the screen. */
export function catchArea(r, { width: W, height: H }) {
  const x = Math.max(r.x - 10, 0);
  const y = Math.max(r.y - 10, 0);
  return { x, y, w: Math.min(r.x + r.w + 10, W) - x, h: Math.min(r.y + r.h + 10, H) - y };
}

/** The drop's menu: what hides or shows it, its chat window, the waiting notes, quitting. */
export function menuItems({ hidden = false, waiting = 0 } = {}) {
  const items = hidden
    ? [{ id: 'show', text: 'Show' }]
    : [
        { id: 'hide', text: 'Hide' },
        { id: 'hide-hour', text: 'Hide for 1 Hour' }
      ];
  items.push({ id: 'window', text: 'Open Chat Window' });
  if (waiting === 1) items.push({ id: 'clear', text: 'Clear Notification' });
  else if (waiting > 1) items.push({ id: 'clear', text: `Clear ${waiting} Notifications` });
  items.push({ separator: true }, { id: 'quit', text: 'Quit Tarnwick' });
  return items;
}

/** Rectangles rounded out to whole units, as the host takes them. */
export function hitRects(rects) {
  return rects
    .filter((r) => r && r.w > 0 && r.h > 0)
    .map((r) => {
      const x = Math.floor(r.x);
      const y = Math.floor(r.y);
      return { x, y, w: Math.ceil(r.x + r.w) - x, h: Math.ceil(r.y + r.h) - y };
    });
}

/** The same list of rectangles (to report a change only). */
export function sameRects(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  return a.every((r, i) => r.x === b[i].x && r.y === b[i].y && r.w === b[i].w && r.h === b[i].h);
}

/**
 * The glass items the page reports to the host: the free drop's bubble
 * {x, y, w, h} is the lens (its opacity follows the bubble's); nothing
 * without a bubble.
 */
export function glassItems(drop, { opacity = 1 } = {}) {
  if (!drop || !(opacity > 0)) return [];
  const r = Math.min(drop.w, drop.h) / 2;
  return [{ id: 'float', x: drop.x, y: drop.y, w: drop.w, h: drop.h, r, alpha: Math.min(opacity, 1), lens: true }];
}

/** Whether two glass lists differ in what the host would draw. */
export function sameGlass(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  const key = (g) => [g.id, Math.round(g.x), Math.round(g.y), Math.round(g.w), Math.round(g.h), Math.round(g.alpha * 40)].join(',');
  return a.every((g, i) => key(g) === key(b[i]));
}
