// The drop's geometry: where it sits for its dock on the current screen,
// where a dragged point snaps to, and the rectangles it reports to the host
// (hit rectangles take the mouse; everything else lets clicks through).

export const DROP_W = 132;
export const DROP_H = 34;
export const PANEL_W = 344;
export const MARGIN = 6;
export const SIDES = Object.freeze(['top', 'bottom', 'left', 'right']);
// A free drop is a round glass bubble of this size around its point.
export const FLOAT = 32;
// How near a released drag must be to a wall to dock there, and how near an
// edge dock's own wall it must stay to keep it.
const DOCK_DISTANCE = 42;
const STICKY_DISTANCE = 64;
// A free drop keeps this far inside the screen.
const FREE_INSET = 24;

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

/**
 * The dock a saved value stands for; the middle of the top edge otherwise.
 * An edge keeps `at` as a share of its side; a free drop keeps its point in
 * page units of the screen it was saved on (`ref`), scaled onto `screen`.
 */
export function readDock(value, screen = null) {
  const v = value && typeof value === 'object' ? value : {};
  if (v.kind === 'edge' && SIDES.includes(v.side) && finite(v.at)) return { kind: 'edge', side: v.side, at: clamp(v.at, 0, 1) };
  if (v.kind === 'free' && finite(v.x) && finite(v.y)) {
    const ref = v.ref && finite(v.ref.width) && finite(v.ref.height) && v.ref.width > 0 && v.ref.height > 0 ? v.ref : null;
    let { x, y } = v;
    if (ref && screen && (ref.width !== screen.width || ref.height !== screen.height)) {
      x = (x * screen.width) / ref.width;
      y = (y * screen.height) / ref.height;
    }
    return clampDock({ kind: 'free', x, y }, screen);
  }
  return { kind: 'edge', side: 'top', at: 0.5 };
}

/** A free drop stays inside the screen; an edge dock stays on its side. */
export function clampDock(dock, screen) {
  if (dock.kind !== 'free' || !screen) return dock;
  return {
    kind: 'free',
    x: clamp(dock.x, FREE_INSET, screen.width - FREE_INSET),
    y: clamp(dock.y, FREE_INSET, screen.height - FREE_INSET)
  };
}

/** Whether a saved dock was hidden, and until when (ms since the epoch). */
export function readHidden(value) {
  const v = value && typeof value === 'object' ? value : {};
  return { hidden: v.hidden === true, hiddenUntil: v.hidden === true && finite(v.hiddenUntil) ? v.hiddenUntil : null };
}

/** The dock as stored, with what the page keeps beside it. */
export function dockRecord(dock, { hidden = false, hiddenUntil = null, stackShare = 1 / 3, screen = null } = {}) {
  const place = dock.kind === 'free' ? { x: dock.x, y: dock.y } : { side: dock.side, at: dock.at };
  const out = { kind: dock.kind, ...place, hidden, stackShare };
  if (hidden && finite(hiddenUntil)) out.hiddenUntil = hiddenUntil;
  if (screen) out.ref = { width: screen.width, height: screen.height, notch: false };
  return out;
}

/**
 * The drop's rectangle (page units) for a dock on a screen {width, height}:
 * a pill that hugs its wall, centred on `at` along it.
 */
export function dropRect(dock, screen, { hover = false } = {}) {
  const grow = hover ? 1.08 : 1;
  const long = DROP_W * grow;
  const thick = DROP_H * grow;
  const { width: W, height: H } = screen;
  if (dock.kind === 'free') {
    const d = FLOAT * grow;
    return { x: dock.x - d / 2, y: dock.y - d / 2, w: d, h: d };
  }
  return edgeRect(dock, screen, long, thick);
}

// A bar `long` along its wall and `thick` into the screen, centred on the
// dock's place along the wall.
function edgeRect(dock, { width: W, height: H }, long, thick) {
  switch (dock.side) {
    case 'bottom':
      return { x: clamp(dock.at * W - long / 2, 0, W - long), y: H - thick, w: long, h: thick };
    case 'left':
      return { x: 0, y: clamp(dock.at * H - long / 2, 0, H - long), w: thick, h: long };
    case 'right':
      return { x: W - thick, y: clamp(dock.at * H - long / 2, 0, H - long), w: thick, h: long };
    default:
      return { x: clamp(dock.at * W - long / 2, 0, W - long), y: 0, w: long, h: thick };
  }
}

/**
 * A hidden drop: nothing shows of it in its wall until the pointer comes
 * near (nearness 0 to 1) or notes wait; then a sliver grows out of the wall,
 * 15 × 44 while the pointer is on it.
 */
export function hiddenRect(dock, screen, { near = false, nearness = 0, hover = false, unread = false } = {}) {
  const shows = near || unread;
  const thick = !shows ? 0 : hover ? 15 : Math.max(unread ? 10 : 0, 6 + 7 * nearness);
  const long = hover ? 44 : shows ? 30 + 10 * nearness : 22;
  return edgeRect(dock, screen, long, thick);
}

/** Where a hidden drop takes the mouse: its shape and 10 px around it, on the screen. */
export function catchArea(r, { width: W, height: H }) {
  const x = Math.max(r.x - 10, 0);
  const y = Math.max(r.y - 10, 0);
  return { x, y, w: Math.min(r.x + r.w + 10, W) - x, h: Math.min(r.y + r.h + 10, H) - y };
}

/** The strip of its wall where the pointer's approach of a hidden drop is reported. */
export function watchZone(dock, screen) {
  return edgeRect(dock, screen, 150, 26);
}

/** How near the pointer is to a hidden drop's wall: 1 on it, 0 from 26 px away. */
export function nearnessOf(dock, { width: W, height: H }, p) {
  const d = { top: p.y, bottom: H - p.y, left: p.x, right: W - p.x }[dock.side] ?? p.y;
  return clamp(1 - d / 26, 0, 1);
}

/** A free drop goes to its nearest wall (at its place along it) before it hides. */
export function toEdge(dock, screen) {
  if (dock.kind !== 'free') return dock;
  const { width: W, height: H } = screen;
  const d = { left: dock.x, right: W - dock.x, top: dock.y, bottom: H - dock.y };
  let side = 'left';
  for (const s of ['right', 'top', 'bottom']) if (d[s] < d[side]) side = s;
  return { kind: 'edge', side, at: clamp(side === 'top' || side === 'bottom' ? dock.x / W : dock.y / H, 0, 1) };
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

/** Where the open panel (composer and messages) goes beside the drop. */
export function panelRect(drop, screen, height, dock = null) {
  const { width: W, height: H } = screen;
  const h = clamp(height, 60, H - 2 * MARGIN);
  const w = Math.min(PANEL_W, W - 2 * MARGIN);
  const cx = drop.x + drop.w / 2;
  const cy = drop.y + drop.h / 2;
  // A free drop opens below itself, or above when the lower part of the
  // screen has no room.
  if (dock?.kind === 'free') {
    const x = clamp(cx - w / 2, MARGIN, W - w - MARGIN);
    const below = drop.y + drop.h + MARGIN;
    if (below + h <= H - MARGIN) return { x, y: below, w, h };
    return { x, y: clamp(drop.y - MARGIN - h, MARGIN, H - h - MARGIN), w, h };
  }
  // The panel opens away from the drop's wall.
  if (drop.y === 0 && drop.w >= drop.h) return { x: clamp(cx - w / 2, MARGIN, W - w - MARGIN), y: drop.h + MARGIN, w, h };
  if (drop.y + drop.h >= H && drop.w >= drop.h)
    return { x: clamp(cx - w / 2, MARGIN, W - w - MARGIN), y: H - drop.h - MARGIN - h, w, h };
  if (drop.x === 0) return { x: drop.w + MARGIN, y: clamp(cy - h / 2, MARGIN, H - h - MARGIN), w, h };
  return { x: W - drop.w - MARGIN - w, y: clamp(cy - h / 2, MARGIN, H - h - MARGIN), w, h };
}

/**
 * The dock for a dragged point: an edge dock stays on its wall while the
 * point is near it and slides along it; otherwise the nearest wall within
 * reach (ties: left, right, top, bottom), else a free drop at the point.
 */
export function snap(point, screen, current = null) {
  const { width: W, height: H } = screen;
  const d = { left: point.x, right: W - point.x, top: point.y, bottom: H - point.y };
  const along = (side) => clamp(side === 'top' || side === 'bottom' ? point.x / W : point.y / H, 0, 1);
  if (current?.kind === 'edge' && d[current.side] < STICKY_DISTANCE)
    return { kind: 'edge', side: current.side, at: along(current.side) };
  let side = null;
  for (const s of ['left', 'right', 'top', 'bottom']) if (d[s] < DOCK_DISTANCE && (!side || d[s] < d[side])) side = s;
  if (side) return { kind: 'edge', side, at: along(side) };
  return clampDock({ kind: 'free', x: point.x, y: point.y }, screen);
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

/** The region around the drop whose approach the host reports. */
export function watchRect(drop, pad = 28) {
  return { x: drop.x - pad, y: drop.y - pad, w: drop.w + 2 * pad, h: drop.h + 2 * pad };
}

/**
 * The glass items the page reports to the host: the free drop's bubble is
 * the lens (its opacity follows the drop's), nothing otherwise.
 */
export function glassItems(dock, drop, { opacity = 1 } = {}) {
  if (!drop || dock?.kind !== 'free' || !(opacity > 0)) return [];
  const r = Math.min(drop.w, drop.h) / 2;
  return [{ id: 'float', x: drop.x, y: drop.y, w: drop.w, h: drop.h, r, alpha: Math.min(opacity, 1), lens: true }];
}

/** Whether two glass lists differ in what the host would draw. */
export function sameGlass(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  const key = (g) => [g.id, Math.round(g.x), Math.round(g.y), Math.round(g.w), Math.round(g.h), Math.round(g.alpha * 40)].join(',');
  return a.every((g, i) => key(g) === key(b[i]));
}
