// The quib's window: its sizes, where it sits at start, which way it faces,
// how it grows and shrinks around the quib, the "For you" balloons and the
// nudge beats. Pure functions; the page applies them to its window.

/** Window sizes in logical pixels. */
export const SIZES = Object.freeze({
  // The quib alone, while nothing else shows: the window covers only what
  // it draws, so the desktop around it keeps the pointer.
  quib: Object.freeze({ width: 72, height: 72 }),
  // The quib with its balloons while the pointer is over it.
  collapsed: Object.freeze({ width: 480, height: 400 }),
  // The quib with a nudge pill.
  nudge: Object.freeze({ width: 560, height: 400 }),
  // Grown into its chat panel.
  expanded: Object.freeze({ width: 360, height: 560 })
});

/** The least size of the grown panel, logical pixels. */
export const EXPANDED_MIN = Object.freeze({ width: 220, height: 300 });

export const POSITION_KEY = 'tarnwick.companion.pos';
export const POSITION_VERSION = 9;
const CORNER_MARGIN = 48;
const CLAMP_MARGIN = 8;

/** A stored position {x, y} (physical pixels), or null when it is not one of ours. */
export function readSavedPosition(raw) {
  let v = raw;
  if (typeof raw === 'string') {
    try {
      v = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== 'object' || v.v !== POSITION_VERSION) return null;
  if (!Number.isFinite(v.x) || !Number.isFinite(v.y)) return null;
  return { x: Math.round(v.x), y: Math.round(v.y) };
}

export function savedPositionText(pos) {
  return JSON.stringify({ x: Math.round(pos.x), y: Math.round(pos.y), v: POSITION_VERSION });
}

// A monitor as the host describes it: position and size in physical pixels,
// its scale factor, and the work area.
function area(m) {
  const w = m?.workArea ?? m;
  return {
    x: w?.position?.x ?? 0,
    y: w?.position?.y ?? 0,
    width: w?.size?.width ?? 0,
    height: w?.size?.height ?? 0,
    scale: Number(m?.scaleFactor) > 0 ? Number(m.scaleFactor) : 1
  };
}

/**
 * Where the window goes at start (physical pixels): the saved position when a
 * collapsed window there lies wholly on one monitor, else the bottom-right
 * corner of `current` with 48 px margins. `keep` says whether the saved
 * value stays.
 */
export function startPlacement(saved, monitors, current) {
  if (saved) {
    for (const m of monitors ?? []) {
      const a = area(m);
      const w = SIZES.collapsed.width * a.scale;
      const h = SIZES.collapsed.height * a.scale;
      if (saved.x >= a.x && saved.y >= a.y && saved.x + w <= a.x + a.width && saved.y + h <= a.y + a.height)
        return { x: saved.x, y: saved.y, keep: true };
    }
  }
  const a = area(current ?? monitors?.[0]);
  return {
    x: Math.round(a.x + a.width - (SIZES.collapsed.width + CORNER_MARGIN) * a.scale),
    y: Math.round(a.y + a.height - (SIZES.collapsed.height + CORNER_MARGIN) * a.scale),
    keep: false
  };
}

/**
 * Where a window at `pos` (physical pixels, its top-left) of `size`
 * (logical) on monitor `from` goes when the user moves to monitor `to`: the
 * same place relative to the work area's corner, scaled to the new
 * monitor, kept wholly inside its work area. Physical pixels.
 */
export function followOutput(pos, size, from, to) {
  const a = area(from);
  const b = area(to);
  const w = size.width * b.scale;
  const h = size.height * b.scale;
  const fx = a.width > 0 ? (pos.x - a.x) / a.width : 0;
  const fy = a.height > 0 ? (pos.y - a.y) / a.height : 0;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));
  return {
    x: Math.round(clamp(b.x + fx * b.width, b.x, b.x + Math.max(0, b.width - w))),
    y: Math.round(clamp(b.y + fy * b.height, b.y, b.y + Math.max(0, b.height - h)))
  };
}

/** 'left' when the window's centre lies right of its monitor's centre, else 'right'. */
export function facingFor(win, monitor) {
  const a = area(monitor);
  const centre = win.x + win.width / 2;
  return centre > a.x + a.width / 2 ? 'left' : 'right';
}

function collapsedKind(size) {
  return (
    (size.width === SIZES.collapsed.width && size.height === SIZES.collapsed.height) ||
    (size.width === SIZES.nudge.width && size.height === SIZES.nudge.height)
  );
}

/**
 * The quib's anchor inside a window of `size` (logical): half the width and
 * 84 px above the bottom for the two collapsed sizes; 48 px in from the
 * facing side (the right side when facing left) and at the bottom otherwise.
 */
export function anchorIn(size, facing) {
  if (collapsedKind(size)) return { x: size.width / 2, y: size.height - 84 };
  return { x: facing === 'left' ? size.width - 48 : 48, y: size.height };
}

// The quib-only window is centred on the anchor instead: the quib fills it.
function anchorOf(size, facing) {
  if (size.width === SIZES.quib.width && size.height === SIZES.quib.height)
    return { x: size.width / 2, y: size.height / 2 };
  return anchorIn(size, facing);
}

/**
 * The new top-left (logical) of a window going from `from` to `to` so that
 * the quib stays where it is on screen, clamped into the monitor's work area
 * (logical) with 8 px margins.
 */
export function resizeAround(pos, from, to, facing, bounds) {
  const a0 = anchorOf(from, facing);
  const { x, y } = placeAround({ x: pos.x + a0.x, y: pos.y + a0.y }, to, facing, bounds);
  return { x, y };
}

/**
 * A window of `to` around the quib's anchor at `anchor` (logical, on
 * screen): its top-left {x, y}, clamped into the work area (logical) with
 * 8 px margins, and `offset`, where the quib's anchor lies inside it. A
 * window clamped near a screen edge has the quib off its usual spot, so
 * that the quib itself never moves.
 */
export function placeAround(anchor, to, facing, bounds) {
  const a = anchorOf(to, facing);
  let x = anchor.x - a.x;
  let y = anchor.y - a.y;
  if (bounds) {
    x = Math.min(Math.max(x, bounds.x + CLAMP_MARGIN), bounds.x + bounds.width - to.width - CLAMP_MARGIN);
    y = Math.min(Math.max(y, bounds.y + CLAMP_MARGIN), bounds.y + bounds.height - to.height - CLAMP_MARGIN);
  }
  x = Math.round(x);
  y = Math.round(y);
  return { x, y, offset: { x: anchor.x - x, y: anchor.y - y } };
}

/**
 * Where the quib rests by default (logical): at its anchor in a collapsed
 * window in the work area's bottom-right corner. On a small screen (a
 * 1280 × 1024 one at scale 2 is 640 × 512) that anchor is the middle of the
 * screen, over the user's windows: where a collapsed window with its
 * margins takes more than three quarters of the work area's width (or
 * height), the quib rests in that corner itself, 48 px from the edges.
 */
export function restingAnchor(anchor, bounds) {
  if (!bounds) return anchor;
  const near = 36 + CORNER_MARGIN;
  const small = (extent, window) => window + CORNER_MARGIN > 0.75 * extent;
  return {
    x: small(bounds.width, SIZES.collapsed.width) ? bounds.x + bounds.width - near : anchor.x,
    y: small(bounds.height, SIZES.collapsed.height) ? bounds.y + bounds.height - near : anchor.y
  };
}

/** A balloon's caption: white space collapsed; above 30 characters, 28 and "…". */
export function balloonLabel(text) {
  const one = String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim();
  const chars = Array.from(one);
  return chars.length > 30 ? chars.slice(0, 28).join('') + '…' : one;
}

const BALLOON_OFFSETS = [
  [22, -68],
  [102, -18],
  [162, -48]
];

/**
 * Where balloon `i` hangs (logical, inside a window of `size`): offset from
 * a point 32 % in from the facing side at half height, mirrored when facing
 * left, kept 10 px inside the window.
 */
export function balloonSpot(i, size, facing, balloon = { width: 120, height: 36 }) {
  const [dx, dy] = BALLOON_OFFSETS[i % BALLOON_OFFSETS.length];
  const baseX = facing === 'left' ? size.width * 0.68 : size.width * 0.32;
  const baseY = size.height / 2;
  let x = facing === 'left' ? baseX - dx - balloon.width : baseX + dx;
  let y = baseY + dy;
  x = Math.min(Math.max(x, 10), size.width - balloon.width - 10);
  y = Math.min(Math.max(y, 10), size.height - balloon.height - 10);
  return { x: Math.round(x), y: Math.round(y) };
}

/** The first `n` chips as balloons {id, label, prompt, source}. */
export function balloonsFrom(chips, n = 3, shown = []) {
  const taken = new Set(shown);
  const out = [];
  for (const c of chips ?? []) {
    if (out.length >= n) break;
    if (!c || typeof c.prompt !== 'string' || !c.prompt.trim() || taken.has(c.prompt)) continue;
    out.push({ id: c.prompt, label: balloonLabel(c.label ?? c.prompt), prompt: c.prompt, source: 'suggestion' });
  }
  return out;
}

/** A nudge's beats: the text split at "|||", trimmed, empty ones dropped. */
export function nudgeBeats(text) {
  return String(text ?? '')
    .split('|||')
    .map((b) => b.trim())
    .filter((b) => b !== '');
}

/**
 * A beat as the pill shows it: plain text, without the Markdown strong marks
 * a nudge's title comes in ("**Try inline rewrite**"), which the chat renders
 * but a pill would show as asterisks.
 */
export function pillText(beat) {
  return String(beat ?? '').replace(/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, '$2');
}

/**
 * Whether a `tarnwick:message` is shown: never when blank; a test message
 * always; others not in welcome mode nor before onboarding is done. The
 * greeting after onboarding stays out of a chat the user has asked for
 * (`chatWanted`): it waits in the chat panel's threads instead of breaking
 * into the user's conversation.
 */
export function acceptsNudge(payload, { welcome = false, onboardingDone = true, chatWanted = false } = {}) {
  if (!payload || typeof payload.text !== 'string' || !payload.text.trim()) return false;
  if (payload.source === 'test') return true;
  if (payload.source === 'welcome' && chatWanted) return false;
  return !welcome && onboardingDone;
}

/** Pill timings: open after popping, retracting after being open, then the pip. */
export const PILL = Object.freeze({ openAfterMs: 700, retractAfterMs: 6700, pipAfterMs: 600 });

/**
 * Where the grown panel goes (logical top-left) from the quib's window at
 * `pos`: it rises from the quib window's bottom and reaches away from the
 * side the quib faces from (its left edge on the quib's when facing right),
 * kept 8 px inside the work area (so a panel that would pass the top is
 * moved down).
 */
export function expandedAt(pos, facing, bounds, size = SIZES.expanded) {
  const quib = SIZES.quib;
  let x = facing === 'left' ? pos.x + quib.width - size.width : pos.x;
  let y = pos.y + quib.height - size.height;
  if (bounds) {
    x = Math.min(Math.max(x, bounds.x + CLAMP_MARGIN), bounds.x + bounds.width - size.width - CLAMP_MARGIN);
    y = Math.min(Math.max(y, bounds.y + CLAMP_MARGIN), bounds.y + bounds.height - size.height - CLAMP_MARGIN);
  }
  return { x: Math.round(x), y: Math.round(y) };
}

/** The quib's window back from a panel at `pos` of `size` that was moved: its bottom corner on the facing side. */
export function collapsedFrom(pos, size, facing) {
  const quib = SIZES.quib;
  return {
    x: Math.round(facing === 'left' ? pos.x + size.width - quib.width : pos.x),
    y: Math.round(pos.y + size.height - quib.height)
  };
}

/**
 * The panel's size and top-left from a grip drag of (dx, dy) from a panel
 * `start` {x, y, width, height}: the bottom-right corner stays, the size is
 * at least 220 × 300.
 */
export function gripFrame(start, dx, dy) {
  const width = Math.max(EXPANDED_MIN.width, Math.round(start.width - dx));
  const height = Math.max(EXPANDED_MIN.height, Math.round(start.height - dy));
  return { width, height, x: start.x + start.width - width, y: start.y + start.height - height };
}

const NUDGE_HOVER = 4;

/**
 * Whether the pointer ({x, y} in the window) hovers the nudge: within 4 px
 * of the pill while it is open, of the pip while it pings.
 */
export function nudgeHovered(state, pointer, pill, pip) {
  const r = state === 'open' ? pill : state === 'pinging' ? pip : null;
  if (!r || !pointer) return false;
  return (
    pointer.x >= r.left - NUDGE_HOVER &&
    pointer.x <= r.right + NUDGE_HOVER &&
    pointer.y >= r.top - NUDGE_HOVER &&
    pointer.y <= r.bottom + NUDGE_HOVER
  );
}

/** The message `tarnwickDebug.send` emits. */
export function debugMessage(text, source, { id, now = Date.now() } = {}) {
  return {
    id,
    text: typeof text === 'string' && text.trim() ? text : 'Debug: tap me to open the chat.',
    source: typeof source === 'string' && source ? source : 'debug',
    createdAt: new Date(now).toISOString()
  };
}

export const DEBUG_LONG_TEXT =
  'This is a long test message from the debug object. It runs on for a while so that the pill and the chat ' +
  'show how they wrap, cut and scroll a message that is much longer than a nudge usually is.|||' +
  'And a second beat, so that the beats arrive one after another.';

/** How the balloons drift, make room and grow under the pointer, per frame. */
export const DRIFT = Object.freeze({
  wander: Object.freeze({ x: 5, y: 4 }),
  near: 90,
  push: 0.85,
  follow: 0.07,
  hoverScale: 1.18,
  scaleRate: 0.18,
  wobble: 0.04,
  inset: 10
});

/**
 * Where balloon `i` drifts to at `t` seconds: its spot wandering by
 * (5·sin(0.35·t + 1.7·i), 4·cos(0.28·t + 2.3·i)) px.
 */
export function wanderTarget(spot, i, t) {
  return {
    x: spot.x + DRIFT.wander.x * Math.sin(0.35 * t + 1.7 * i),
    y: spot.y + DRIFT.wander.y * Math.cos(0.28 * t + 2.3 * i)
  };
}

/**
 * One frame of the balloons. `balloons`: [{x, y, scale, width, height}]
 * (top-left corners, logical px, inside a window of `size`); `spots`: where
 * each hangs; `hovered`: the index under the pointer or -1; `t`: seconds.
 * A balloon closer than 90 px to the hovered one is pushed away by
 * (90 − distance)·0.85 px; each moves 7 % of the way to its target and
 * stays 10 px inside the window; the hovered one grows towards 1.18 (18 %
 * of the way a frame) with a wobble of 4 %, the others shrink back to 1.
 */
export function driftStep(balloons, spots, hovered, t, size) {
  const centre = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });
  return balloons.map((b, i) => {
    const target = wanderTarget(spots[i] ?? b, i, t);
    if (hovered >= 0 && hovered !== i && balloons[hovered]) {
      const h = centre(balloons[hovered]);
      const c = centre(b);
      const dx = c.x - h.x;
      const dy = c.y - h.y;
      const d = Math.hypot(dx, dy);
      if (d < DRIFT.near) {
        const by = (DRIFT.near - d) * DRIFT.push;
        const ux = d > 0 ? dx / d : 0;
        const uy = d > 0 ? dy / d : -1;
        target.x += ux * by;
        target.y += uy * by;
      }
    }
    const x = Math.min(Math.max(b.x + (target.x - b.x) * DRIFT.follow, DRIFT.inset), size.width - b.width - DRIFT.inset);
    const y = Math.min(Math.max(b.y + (target.y - b.y) * DRIFT.follow, DRIFT.inset), size.height - b.height - DRIFT.inset);
    const base = b.base ?? b.scale ?? 1;
    const goal = i === hovered ? DRIFT.hoverScale : 1;
    const next = base + (goal - base) * DRIFT.scaleRate;
    const scale = i === hovered ? next * (1 + DRIFT.wobble * Math.sin(9 * t)) : next;
    return { ...b, x, y, base: next, scale };
  });
}

/**
 * When each part of balloon `k` of those appearing now shows (ms from now):
 * its three string dots one stage after another, then the balloon fading
 * in. New balloons: stage 260 ms, fade 420 ms, 280 ms later for each one
 * after the first; balloons shown before come back quicker (55, 100, 70).
 */
export function appearTimes(k, seenBefore) {
  const stage = seenBefore ? 55 : 260;
  const fade = seenBefore ? 100 : 420;
  const start = k * (seenBefore ? 70 : 280);
  return { dots: [start, start + stage, start + 2 * stage], balloon: start + 3 * stage, fade };
}

/**
 * The string from the quib at `from` to a balloon at `to`: a quadratic
 * curve whose control point is the midpoint moved 28 px left, and the three
 * dots hung along it.
 */
export function balloonString(from, to) {
  const control = { x: (from.x + to.x) / 2 - 28, y: (from.y + to.y) / 2 };
  const at = (s) => ({
    x: (1 - s) * (1 - s) * from.x + 2 * (1 - s) * s * control.x + s * s * to.x,
    y: (1 - s) * (1 - s) * from.y + 2 * (1 - s) * s * control.y + s * s * to.y
  });
  return { control, dots: [0.25, 0.5, 0.75].map(at) };
}
