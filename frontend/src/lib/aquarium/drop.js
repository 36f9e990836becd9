// The drop's geometry: where it sits for its dock on the current screen,
// where a dragged point snaps to, and the rectangles it reports to the host
// (hit rectangles take the mouse; everything else lets clicks through).

export const DROP_W = 132;
export const DROP_H = 34;
export const PANEL_W = 344;
export const MARGIN = 6;
export const SIDES = Object.freeze(['top', 'bottom', 'left', 'right']);

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

/** The dock a saved value stands for; the middle of the top edge otherwise. */
export function readDock(value) {
  const v = value && typeof value === 'object' ? value : {};
  if (v.kind === 'edge' && SIDES.includes(v.side) && finite(v.at)) return { kind: 'edge', side: v.side, at: clamp(v.at, 0, 1) };
  return { kind: 'edge', side: 'top', at: 0.5 };
}

/** The dock as stored, with what the page keeps beside it. */
export function dockRecord(dock, { hidden = false, stackShare = 1 / 3, screen = null } = {}) {
  const out = { kind: dock.kind, side: dock.side, at: dock.at, hidden, stackShare };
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
export function panelRect(drop, screen, height) {
  const { width: W, height: H } = screen;
  const h = clamp(height, 60, H - 2 * MARGIN);
  const w = Math.min(PANEL_W, W - 2 * MARGIN);
  const cx = drop.x + drop.w / 2;
  const cy = drop.y + drop.h / 2;
  // The panel opens away from the drop's wall.
  if (drop.y === 0 && drop.w >= drop.h) return { x: clamp(cx - w / 2, MARGIN, W - w - MARGIN), y: drop.h + MARGIN, w, h };
  if (drop.y + drop.h >= H && drop.w >= drop.h)
    return { x: clamp(cx - w / 2, MARGIN, W - w - MARGIN), y: H - drop.h - MARGIN - h, w, h };
  if (drop.x === 0) return { x: drop.w + MARGIN, y: clamp(cy - h / 2, MARGIN, H - h - MARGIN), w, h };
  return { x: W - drop.w - MARGIN - w, y: clamp(cy - h / 2, MARGIN, H - h - MARGIN), w, h };
}

/** The dock nearest to a point: the closest wall, at the point's place along it. */
export function snap(point, screen) {
  const { width: W, height: H } = screen;
  const d = { top: point.y, bottom: H - point.y, left: point.x, right: W - point.x };
  let side = 'top';
  for (const s of SIDES) if (d[s] < d[side]) side = s;
  const at = side === 'top' || side === 'bottom' ? point.x / W : point.y / H;
  return { kind: 'edge', side, at: clamp(at, 0, 1) };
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
