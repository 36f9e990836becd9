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

/** The dock as stored, with what the page keeps beside it. */
export function dockRecord(dock, { hidden = false, stackShare = 1 / 3, screen = null } = {}) {
  const place = dock.kind === 'free' ? { x: dock.x, y: dock.y } : { side: dock.side, at: dock.at };
  const out = { kind: dock.kind, ...place, hidden, stackShare };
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
