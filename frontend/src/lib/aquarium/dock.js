// Where the drop sits on its screen and what outline it has there: docks
// (free, at an edge, in a corner, at the notch), the outline of a shape with
// its rounded corners and the concave "ears" where it leaves a wall, the
// layouts at rest and opened, snapping a released drag, and moving a saved
// dock onto another screen.

export const SIDES = Object.freeze(['top', 'right', 'bottom', 'left']);
export const CORNERS = Object.freeze(['tl', 'tr', 'br', 'bl']);

// Thickness and length of the drop by dock kind and shape state.
export const SIZES = Object.freeze({
  free: { thick: 32, rest: 32, active: 64, menu: 86 },
  edge: { thick: 30, rest: 38, active: 70, menu: 92 },
  corner: { thick: 42, rest: 42, active: 76, menu: 98 },
  notch: { rest: 30, active: 42, menu: 64 }
});
const EAR = 9;
const NOTCH_EAR = 7;
const NOTCH_RADIUS = 11;
const OPEN_RADIUS = 22;
const OPEN_EAR = 11;
// Snapping: half the free thickness plus 26; how far a dock holds on.
const SNAP = 42;
const STICKY = 64;

export const STACK_SHARE = Object.freeze({ initial: 1 / 3, min: 0.15, max: 0.85 });

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

/** The screen's notch, or the virtual one of a screen without: 180 wide, centred. */
export function notchOf(screen) {
  if (screen.notch) return screen.notch;
  const width = 180;
  return { x: (screen.width - width) / 2, width, height: Math.max(24, screen.menuBar ?? 0) };
}

const menuBar = (screen) => screen.menuBar ?? 0;

// --- outline ----------------------------------------------------------------

function num(v) {
  const r = Math.round(v * 100) / 100;
  return String(Object.is(r, -0) ? 0 : r);
}
const pt = (p) => `${num(p[0])} ${num(p[1])}`;
const add = (a, b, k = 1) => [a[0] + b[0] * k, a[1] + b[1] * k];

/**
 * The outline of a shape {x, y, w, h, r: [tl, tr, br, bl], walls, ears[8]}
 * as vector path text, clockwise from the middle of its left side.
 */
export function shapePath(shape) {
  const w = Math.max(0, shape.w);
  const h = Math.max(0, shape.h);
  const half = Math.min(w, h) / 2;
  const r = (shape.r ?? [0, 0, 0, 0]).map((v) => clamp(v || 0, 0, half));
  const ears = (shape.ears ?? []).map((v) => Math.max(0, v || 0));
  const walls = shape.walls ?? {};
  const { x, y } = shape;
  let d = `M${pt([x, y + h / 2])}`;
  const line = (p) => (d += `L${pt(p)}`);
  const arc = (rad, sweep, p) => {
    if (rad <= 0.01) line(p);
    else d += `A${num(rad)} ${num(rad)} 0 0 ${sweep} ${pt(p)}`;
  };
  // corner point, incoming and outgoing directions, the wall arrived along,
  // the wall left along, and the ears on each.
  const corners = [
    { c: [x, y], din: [0, -1], dout: [1, 0], arrive: 'left', leave: 'top', earIn: 7, earOut: 0 },
    { c: [x + w, y], din: [1, 0], dout: [0, 1], arrive: 'top', leave: 'right', earIn: 1, earOut: 2 },
    { c: [x + w, y + h], din: [0, 1], dout: [-1, 0], arrive: 'right', leave: 'bottom', earIn: 3, earOut: 4 },
    { c: [x, y + h], din: [-1, 0], dout: [0, -1], arrive: 'bottom', leave: 'left', earIn: 5, earOut: 6 }
  ];
  corners.forEach((k, i) => {
    const R = r[i];
    const onIn = walls[k.arrive] === true;
    const onOut = walls[k.leave] === true;
    const E = onOut && !onIn ? (ears[k.earOut] ?? 0) : onIn && !onOut ? (ears[k.earIn] ?? 0) : 0;
    if (onIn === onOut || E <= 0.01) {
      if (R <= 0.01) return line(k.c);
      line(add(k.c, k.din, -R));
      return arc(R, 1, add(k.c, k.dout, R));
    }
    const centre = add(add(k.c, k.din, -R), k.dout, R);
    if (onOut) {
      // An ear after the corner, along the wall the shape leaves by.
      if (R > E) {
        const s = R - 2 * Math.sqrt(R * E);
        const q = add(add(k.c, k.dout, s), k.din, -E);
        const t = add(centre, [q[0] - centre[0], q[1] - centre[1]], R / (R + E));
        line(add(k.c, k.din, -R));
        arc(R, 1, t);
        arc(E, 0, add(k.c, k.dout, s));
      } else {
        line(add(k.c, k.din, -E));
        arc(E, 0, add(k.c, k.dout, -E));
      }
      return;
    }
    // An ear before the corner, along the wall the shape arrives by.
    if (R > E) {
      const s = R - 2 * Math.sqrt(R * E);
      const l = add(k.c, k.din, -s);
      const q = add(l, k.dout, E);
      const t = add(centre, [q[0] - centre[0], q[1] - centre[1]], R / (R + E));
      line(l);
      arc(E, 0, t);
      arc(R, 1, add(k.c, k.dout, R));
    } else {
      line(add(k.c, k.din, E));
      arc(E, 0, add(k.c, k.dout, E));
    }
  });
  return `${d}Z`;
}

const noWalls = () => ({ top: false, right: false, bottom: false, left: false });
const earsOn = (indices, e) => {
  const out = [0, 0, 0, 0, 0, 0, 0, 0];
  for (const i of indices) out[i] = e;
  return out;
};
const WALL_EARS = { top: [0, 1], right: [2, 3], bottom: [4, 5], left: [6, 7] };

// --- layouts ----------------------------------------------------------------

/**
 * The drop at rest for a dock on a screen, in a shape state (`rest`,
 * `active` when a glyph shows, `menu` while the quick buttons show): its
 * shape, where the quib image and the glyph slot sit, the axis it lies
 * along and the way its quick buttons spread.
 */
export function restLayout(dock, screen, state = 'rest') {
  const W = screen.width;
  const H = screen.height;
  if (dock.kind === 'free') {
    const S = SIZES.free[state] ?? SIZES.free.rest;
    const up = dock.y > 120;
    const y = up ? dock.y + 16 - S : dock.y - 16;
    return {
      shape: { x: dock.x - 16, y, w: 32, h: S, r: [16, 16, 16, 16], walls: noWalls(), ears: earsOn([], 0) },
      quib: { x: dock.x, y: dock.y },
      slot: { x: dock.x, y: dock.y + (up ? -S / 2 : S / 2) },
      axis: 'y',
      dir: { x: 0, y: up ? -1 : 1 }
    };
  }
  if (dock.kind === 'edge') {
    const S = SIZES.edge[state] ?? SIZES.edge.rest;
    const slotOffset = (S - 38) / 2 + 19 - 1;
    const walls = { ...noWalls(), [dock.side]: true };
    const ears = earsOn(WALL_EARS[dock.side], EAR);
    if (dock.side === 'left' || dock.side === 'right') {
      const p = clamp(dock.at, menuBar(screen) + 38, H - 38);
      const up = p > 140;
      const y = up ? p + 19 - S : p - 19;
      const left = dock.side === 'left';
      const x = left ? 0 : W - 30;
      const sign = up ? -1 : 1;
      return {
        shape: { x, y, w: 30, h: S, r: left ? [0, 15, 15, 0] : [15, 0, 0, 15], walls, ears },
        quib: { x: left ? 15 : W - 15, y: p },
        slot: { x: left ? 15 : W - 15, y: p + sign * slotOffset },
        axis: 'y',
        dir: { x: 0, y: sign }
      };
    }
    const p = clamp(dock.at, 38, W - 38);
    const right = W - p > 160;
    const x = right ? p - 19 : p + 19 - S;
    const top = dock.side === 'top';
    const y = top ? 0 : H - 30;
    const sign = right ? 1 : -1;
    return {
      shape: { x, y, w: S, h: 30, r: top ? [0, 0, 15, 15] : [15, 15, 0, 0], walls, ears },
      quib: { x: p, y: top ? 15 : H - 15 },
      slot: { x: p + sign * slotOffset, y: top ? 15 : H - 15 },
      axis: 'x',
      dir: { x: sign, y: 0 }
    };
  }
  if (dock.kind === 'corner') {
    const S = SIZES.corner[state] ?? SIZES.corner.rest;
    const c = CORNERS.includes(dock.corner) ? dock.corner : 'tl';
    const left = c === 'tl' || c === 'bl';
    const top = c === 'tl' || c === 'tr';
    const x = left ? 0 : W - S;
    const y = top ? 0 : H - 42;
    // The one inner corner is rounded; the ears are where it leaves its walls.
    const inner = { tl: 2, tr: 3, br: 0, bl: 1 }[c];
    const r = [0, 0, 0, 0];
    r[inner] = 21;
    const ears = earsOn({ tl: [1, 6], tr: [0, 3], br: [2, 5], bl: [7, 4] }[c], EAR);
    const along = (S - 42) / 2 + 42 - 2;
    return {
      shape: { x, y, w: S, h: 42, r, walls: { top, bottom: !top, left, right: !left }, ears },
      quib: { x: left ? 20 : W - 20, y: top ? 20 : H - 20 },
      slot: { x: left ? along : W - along, y: top ? 21 : H - 21 },
      axis: 'x',
      dir: { x: left ? 1 : -1, y: 0 }
    };
  }
  // The notch: a band as high as the notch with a wing on each side.
  const n = notchOf(screen);
  const S = SIZES.notch[state] ?? SIZES.notch.rest;
  return {
    shape: {
      x: n.x - S,
      y: 0,
      w: n.width + 2 * S,
      h: n.height,
      r: [0, 0, NOTCH_RADIUS, NOTCH_RADIUS],
      walls: { ...noWalls(), top: true },
      ears: earsOn(WALL_EARS.top, NOTCH_EAR)
    },
    quib: { x: n.x - S / 2 + 1, y: n.height / 2 },
    slot: { x: n.x + n.width + S / 2, y: n.height / 2 },
    axis: 'x',
    dir: { x: 1, y: 0 }
  };
}

/** Whether a stack whose near edge is at y grows upwards. */
export function stackGrowsUp(y, screen) {
  return y >= Math.max(menuBar(screen) + 200, 0.22 * screen.height);
}

/**
 * The drop opened into its panel for a dock: its shape, the content
 * rectangle, which way the message stack grows, its column and the edge it
 * grows from.
 */
export function openLayout(dock, screen, contentW, contentH, margin = 14, forced = null) {
  const Wn = screen.width;
  const Hn = screen.height;
  const W = contentW + 2 * margin;
  const H = contentH + 2 * margin;
  let x;
  let y;
  let w = W;
  let h = H;
  let stack;
  let walls = noWalls();
  let contentY = null;
  if (dock.kind === 'notch') {
    const n = notchOf(screen);
    w = Math.min(Math.max(W, n.width + 84), Wn);
    x = clamp(n.x + n.width / 2 - w / 2, 0, Wn - w);
    y = 0;
    h = n.height + H - 4;
    contentY = n.height + margin - 4;
    stack = 'down';
    walls.top = true;
  } else if (dock.kind === 'edge' && (dock.side === 'top' || dock.side === 'bottom')) {
    x = clamp(dock.at - W / 2, 10, Wn - W - 10);
    y = dock.side === 'top' ? 0 : Hn - H;
    stack = dock.side === 'top' ? 'down' : 'up';
    walls[dock.side] = true;
  } else if (dock.kind === 'edge') {
    y = clamp(dock.at - H / 2, menuBar(screen) + 10, Hn - H - 10);
    x = dock.side === 'left' ? 0 : Wn - W;
    stack = stackGrowsUp(y, screen) ? 'up' : 'down';
    walls[dock.side] = true;
  } else if (dock.kind === 'corner') {
    const left = dock.corner === 'tl' || dock.corner === 'bl';
    const top = dock.corner === 'tl' || dock.corner === 'tr';
    x = left ? 0 : Wn - W;
    y = top ? 0 : Hn - H;
    stack = top ? 'down' : 'up';
    walls = { top, bottom: !top, left, right: !left };
  } else {
    x = clamp(dock.x - W / 2, 10, Wn - W - 10);
    stack = stackGrowsUp(dock.y + 16 - H, screen) ? 'up' : 'down';
    if (forced === 'up' || forced === 'down') stack = forced;
    y = clamp(stack === 'up' ? dock.y + 16 - H : dock.y - 16, 10, Hn - H - 10);
  }
  if (forced === 'up' || forced === 'down') stack = forced;
  const ears = [0, 0, 0, 0, 0, 0, 0, 0];
  for (const s of SIDES) if (walls[s]) for (const i of WALL_EARS[s]) ears[i] = OPEN_EAR;
  const shape = { x, y, w, h, r: [OPEN_RADIUS, OPEN_RADIUS, OPEN_RADIUS, OPEN_RADIUS], walls, ears };
  const content =
    dock.kind === 'notch'
      ? { x: x + margin, y: contentY, w: w - 2 * margin, h: contentH }
      : { x: x + margin, y: y + margin, w: contentW, h: contentH };
  return { shape, content, stack, column: { x, w }, stackEdge: stack === 'down' ? y + h : y };
}

// --- docks ------------------------------------------------------------------

/** The middle of the top edge, or the notch where the screen has one. */
export function defaultDock(screen) {
  return screen?.notch ? { kind: 'notch' } : { kind: 'edge', side: 'top', at: (screen?.width ?? 0) / 2 };
}

/** A dock kept on its screen: free inside its margins, an edge on its side. */
export function clampDock(dock, screen) {
  if (!dock) return defaultDock(screen);
  if (dock.kind === 'notch') return screen.notch ? dock : defaultDock(screen);
  if (dock.kind === 'free')
    return {
      kind: 'free',
      x: clamp(dock.x, 24, screen.width - 24),
      y: clamp(dock.y, menuBar(screen) + 24, screen.height - 24)
    };
  if (dock.kind === 'edge') {
    const length = dock.side === 'left' || dock.side === 'right' ? screen.height : screen.width;
    return { kind: 'edge', side: dock.side, at: clamp(dock.at, 0, length) };
  }
  return dock;
}

/** The screen a dock was chosen on, as it is stored beside it. */
export function screenReference(screen) {
  return { width: screen.width, height: screen.height, notch: !!screen.notch };
}

/** The dock and the screen reference of a saved record; none when it is not one. */
export function parseSavedDock(saved) {
  const v = saved && typeof saved === 'object' ? saved : {};
  const r = v.ref;
  const ref =
    r && typeof r === 'object' && finite(r.width) && finite(r.height) && r.width > 0 && r.height > 0
      ? { width: r.width, height: r.height, notch: r.notch === true }
      : null;
  let dock = null;
  if (v.kind === 'notch') dock = { kind: 'notch' };
  else if (v.kind === 'free' && finite(v.x) && finite(v.y)) dock = { kind: 'free', x: v.x, y: v.y };
  else if (v.kind === 'edge' && SIDES.includes(v.side) && finite(v.at)) dock = { kind: 'edge', side: v.side, at: v.at };
  else if (v.kind === 'corner' && CORNERS.includes(v.corner)) dock = { kind: 'corner', corner: v.corner };
  return dock ? { dock, ref } : { dock: null, ref: null };
}

/** The dock chosen on the screen `ref` as it stands on `screen`. */
export function remapDock(dock, ref, screen) {
  if (!dock || !ref) return clampDock(dock, screen);
  if (ref.width === screen.width && ref.height === screen.height && ref.notch === !!screen.notch) return dock;
  const sx = screen.width / ref.width;
  const sy = screen.height / ref.height;
  if (dock.kind === 'free') return clampDock({ kind: 'free', x: dock.x * sx, y: dock.y * sy }, screen);
  if (dock.kind === 'edge') {
    const at = dock.at * (dock.side === 'left' || dock.side === 'right' ? sy : sx);
    if (dock.side === 'top' && screen.notch && !ref.notch) {
      const n = screen.notch;
      if (at >= n.x - 70 && at <= n.x + n.width + 70) return { kind: 'notch' };
    }
    return clampDock({ kind: 'edge', side: dock.side, at }, screen);
  }
  return clampDock(dock, screen);
}

/** The stack's share of the screen height, within its bounds (1/3 otherwise). */
export function clampStackShare(v) {
  return finite(v) && v >= STACK_SHARE.min && v <= STACK_SHARE.max ? v : STACK_SHARE.initial;
}

/** The dock a position name of the settings stands for; none for other names. */
export function dockForPosition(name, screen) {
  switch (name) {
    case 'top':
      return screen.notch ? { kind: 'notch' } : { kind: 'edge', side: 'top', at: screen.width / 2 };
    case 'bottom':
      return { kind: 'edge', side: 'bottom', at: screen.width / 2 };
    case 'left':
    case 'right':
      return { kind: 'edge', side: name, at: screen.height / 2 };
    case 'bottom-left':
      return { kind: 'corner', corner: 'bl' };
    case 'bottom-right':
      return { kind: 'corner', corner: 'br' };
    default:
      return null;
  }
}

// How far the notch's span is from x, horizontally.
function offNotch(x, n) {
  return x < n.x ? n.x - x : x > n.x + n.width ? x - (n.x + n.width) : 0;
}

// A corner or the notch within distance `d` of the point, or none.
function cornerOrNotch(p, screen, d) {
  const dist = { left: p.x, right: screen.width - p.x, top: p.y, bottom: screen.height - p.y };
  const v = dist.left <= dist.right ? 'l' : 'r';
  const hz = dist.top <= dist.bottom ? 't' : 'b';
  if (Math.min(dist.left, dist.right) < 1.5 * d && Math.min(dist.top, dist.bottom) < 1.5 * d)
    return { kind: 'corner', corner: hz + v };
  const n = screen.notch;
  if (n && p.y < d + n.height / 2 && offNotch(p.x, n) <= 70) return { kind: 'notch' };
  return null;
}

/** The dock a drag released at point `p` settles in, given the dock it had. */
export function snapDock(p, screen, current = null) {
  const dist = { left: p.x, right: screen.width - p.x, top: p.y, bottom: screen.height - p.y };
  const alongOf = (side) => (side === 'top' || side === 'bottom' ? p.x : p.y);
  if (current && current.kind !== 'free') {
    if (current.kind === 'notch' && screen.notch) {
      const n = screen.notch;
      if (p.y < STICKY + n.height && offNotch(p.x, n) <= 90) return current;
    } else if (current.kind === 'corner') {
      const c = current.corner;
      const v = c.endsWith('l') ? dist.left : dist.right;
      const hz = c.startsWith('t') ? dist.top : dist.bottom;
      if (v < STICKY && hz < STICKY) return current;
    } else if (current.kind === 'edge' && dist[current.side] < STICKY) {
      return cornerOrNotch(p, screen, 1.6 * SNAP) ?? { kind: 'edge', side: current.side, at: alongOf(current.side) };
    }
  }
  const near = cornerOrNotch(p, screen, SNAP);
  if (near) return near;
  let side = null;
  for (const s of ['left', 'right', 'top', 'bottom']) if (dist[s] < SNAP && (!side || dist[s] < dist[side])) side = s;
  if (side) return { kind: 'edge', side, at: alongOf(side) };
  return { kind: 'free', x: p.x, y: p.y };
}

/** The dock's reference point: where a drag of it starts from. */
export function dockPoint(dock, screen) {
  if (dock.kind === 'free') return { x: dock.x, y: dock.y };
  if (dock.kind === 'edge') {
    const W = screen.width;
    const H = screen.height;
    return {
      left: { x: 15, y: dock.at },
      right: { x: W - 15, y: dock.at },
      top: { x: dock.at, y: 15 },
      bottom: { x: dock.at, y: H - 15 }
    }[dock.side];
  }
  return restLayout(dock, screen).quib;
}

/** How far a docked drag pulls the drop out of its dock (0 when free). */
export function pullOf(dock, screen, p) {
  if (dock.kind === 'edge')
    return Math.max(
      0,
      { left: p.x - 15, right: screen.width - 15 - p.x, top: p.y - 15, bottom: screen.height - 15 - p.y }[dock.side]
    );
  if (dock.kind === 'notch') return Math.max(0, p.y - (screen.notch ? screen.notch.height : 32) / 2);
  if (dock.kind === 'corner') {
    const q = restLayout(dock, screen).quib;
    return Math.hypot(p.x - q.x, p.y - q.y);
  }
  return 0;
}

/** The strip of the screen watched for the pointer's approach of a dock. */
export function watchZone(dock, screen) {
  const W = screen.width;
  const H = screen.height;
  if (dock.kind === 'edge') {
    const at = dock.at;
    return {
      left: { x: 0, y: at - 75, w: 26, h: 150 },
      right: { x: W - 26, y: at - 75, w: 26, h: 150 },
      top: { x: at - 75, y: 0, w: 150, h: 26 },
      bottom: { x: at - 75, y: H - 26, w: 150, h: 26 }
    }[dock.side];
  }
  if (dock.kind === 'corner') {
    const left = dock.corner.endsWith('l');
    const top = dock.corner.startsWith('t');
    return { x: left ? 0 : W - 70, y: top ? 0 : H - 70, w: 70, h: 70 };
  }
  if (dock.kind === 'notch') {
    const n = screen.notch ?? { x: (W - 180) / 2, width: 180, height: 32 };
    return { x: n.x - 50, y: 0, w: n.width + 100, h: n.height + 18 };
  }
  return null;
}

/** How near the pointer is to a hidden drop (0 to 1, from 26 px away). */
export function nearnessOf(dock, screen, p) {
  let d;
  if (dock.kind === 'edge') d = { left: p.x, right: screen.width - p.x, top: p.y, bottom: screen.height - p.y }[dock.side];
  else if (dock.kind === 'notch') d = Math.max(0, p.y - notchOf(screen).height / 2);
  else {
    const q = dockPoint(dock, screen);
    d = Math.min(Math.hypot(p.x - q.x, p.y - q.y) / 2.5, 26);
  }
  return clamp(1 - d / 26, 0, 1);
}

/** The name the analytics give a dock's position. */
export function positionName(dock) {
  if (dock.kind === 'edge') return `edge-${dock.side}`;
  if (dock.kind === 'corner') return `corner-${dock.corner}`;
  return dock.kind;
}

/** Where the quick buttons' tips point: away from the dock. */
export function tipSide(dock) {
  if (dock.kind === 'free' || (dock.kind === 'edge' && dock.side === 'left')) return 'right';
  if (dock.kind === 'edge' && dock.side === 'right') return 'left';
  if ((dock.kind === 'edge' && dock.side === 'bottom') || (dock.kind === 'corner' && dock.corner.startsWith('b')))
    return 'above';
  return 'below';
}
