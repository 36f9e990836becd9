// The drop's shape in motion: every drawn number of the drop (its outline,
// the ears where it meets a wall, the quib, the glyph slot, a free drop's
// bubble, the stack's near edge) is a damped spring, moved to the target the
// drop's state asks for, and read back after each frame as the drawn frame.
import { Springs, SPRING, REDUCED } from './springs.js';
import { dropTarget, touched, EAR_WALLS } from './target.js';
import { planMotion, arrival, jiggleKick } from './motion.js';
import { nearestWall, wallBlob, bubbleBody } from './float.js';

const OUTLINE = ['x', 'y', 'w', 'h', 'r0', 'r1', 'r2', 'r3', 'e0', 'e1', 'e2', 'e3', 'e4', 'e5', 'e6', 'e7'];

/** The target collapsed to nothing at its middle. */
export function vanished(t) {
  const s = t.shape;
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  return { ...t, shape: { ...s, x: cx, y: cy, w: 0, h: 0 }, quib: { ...t.quib, s: 0.6, o: 0 }, float: t.float ? { ...t.float, w: 0, h: 0, o: 0 } : null };
}

/**
 * The drop's springs, driven by the page's state. `page` gives:
 * `inputs()` what the target is worked out from (`dropTarget`'s inputs but
 * the body's form, which is kept here); `screen()`, `dock()`, `open()`,
 * `reduced()`; `bubble()` the free drop's bubble as drawn; `stackEdge()`
 * null while no stack hangs off the drop, else `{ grows, instant }`, where
 * `instant` says the stack's edge keeps to the drop's at once;
 * `placed(stackPlace)` where an open drop's stack hangs; `drawn(frame)` the
 * frame as drawn (with `jiggleWall`, the wall a jiggle under way shakes
 * against); `frameDone(settled)` after each frame. `springOptions`
 * are the springs' clock (a page's frames unless given).
 */
export function createDropMotion(page, springOptions = {}) {
  let target = null;
  let nextSpec = SPRING.move;
  let drawnDisplay = null;
  let appliedKind = null;
  let appliedOpen = false;
  // A free drop's body: its wall's blob (`wall`), which lies flat in the
  // wall unless the drop is dragged near it, or the bubble's own circle
  // (`quib`, after the drop opened out of its bubble); read when the target
  // is worked out.
  let form = 'wall';
  // A push into a wall or corner under way, settled when the drop gets there.
  let pending = null;
  let jiggleWall = null;
  // While the drop sinks away before following the pointer, its state moves nothing.
  let departing = false;

  const springs = new Springs({
    ...springOptions,
    onFrame: () => {
      draw();
      page.frameDone(springs.settled());
    }
  });
  for (const c of [...OUTLINE, 'fx', 'fy', 'sx', 'sy', 'jg', 'gx', 'gy', 'gw', 'gh', 'go', 'se']) springs.ensure(c, 0);
  for (const c of ['fs', 'fo', 'bo']) springs.ensure(c, 1);
  const motion = (spec) => (page.reduced() ? REDUCED : spec);
  const v = (c) => springs.value(c);

  // Moves the springs to the drop's target for its state.
  function apply() {
    const screen = page.screen();
    const dock = page.dock();
    if (!screen || !dock || departing) return;
    const open = page.open();
    const reduced = page.reduced();
    const spec = motion(nextSpec);
    const kindChange = nextSpec === SPRING.kind;
    nextSpec = SPRING.move;
    const t = dropTarget({ ...page.inputs(), form });
    const first = target === null;
    const moved = drawnDisplay !== null && drawnDisplay !== screen.display;
    drawnDisplay = screen.display;
    const fromFree = appliedKind === 'free';
    const opening = open && !appliedOpen;
    appliedKind = dock.kind;
    appliedOpen = open;
    target = t;
    if (open && t.stack) page.placed({ grows: t.stack, column: t.column, edge: t.stackEdge, target: t.shape });
    if (first || (moved && (open || reduced))) {
      pending = null;
      return jumpTo(t);
    }
    // A free drop opens out of its bubble: the body starts as the bubble's
    // circle, unseen, and grows into the panel as it comes in.
    const bubble = page.bubble();
    if (opening && fromFree && bubble) {
      placeBody(bubbleBody({ cx: bubble.x + bubble.w / 2, cy: bubble.y + bubble.h / 2, w: bubble.w, h: bubble.h }));
      springs.place('bo', 0);
      form = 'quib';
    }
    if (moved) {
      pending = null;
      // A new display: the drop grows in at its place there.
      jumpTo(vanished(t));
      return springTo(t, motion(SPRING.floatAppear));
    }
    const plan = planMotion({
      target: t.shape,
      cur: current(),
      screen,
      spec,
      kindChange,
      rest: !open,
      reduced,
      pending,
      fromFree,
      notch: dock.kind === 'notch'
    });
    pending = plan.pending;
    if (plan.jiggle) jiggle(plan.jiggle);
    springTo(t, spec, plan.anims);
  }

  function jiggle({ amount, wall }) {
    springs.kick('jg', jiggleKick(amount), SPRING.jiggle);
    jiggleWall = wall;
  }

  // Springs every channel to a target; `body` gives the outline's own
  // values and springs where it meets a wall.
  function springTo(t, spec, body = null) {
    const s = t.shape;
    if (body) {
      for (const [k, [val, sp]] of Object.entries(body)) springs.animate(k, val, sp);
    } else {
      springs.animateAll({ x: s.x, y: s.y, w: s.w, h: s.h }, spec);
      const anyWall = Object.values(s.walls).some(Boolean);
      s.r.forEach((r, i) => springs.animate(`r${i}`, r, motion(anyWall ? SPRING.cornerWalls : SPRING.cornerFree)));
    }
    springs.animateAll({ fx: t.quib.x, fy: t.quib.y, fs: t.quib.s, fo: t.quib.o, sx: t.slot.x, sy: t.slot.y }, spec);
    if (t.float) {
      springs.animateAll({ gx: t.float.cx, gy: t.float.cy }, spec === SPRING.kind || spec === SPRING.dragSame ? motion(SPRING.move) : spec);
      const more = t.float.o > springs.value('go');
      springs.animateAll({ gw: t.float.w, gh: t.float.h, go: t.float.o }, motion(more ? SPRING.floatAppear : SPRING.floatGone));
    } else {
      springs.animate('go', 0, motion(SPRING.floatGone));
    }
    springs.animate('bo', t.ink, motion(t.ink > springs.value('bo') ? SPRING.fadeIn : SPRING.fadeOut));
    draw();
  }

  // Puts the body's outline at a shape at once, ears drawn in.
  function placeBody(s) {
    for (const [k, val] of Object.entries({ x: s.x, y: s.y, w: s.w, h: s.h })) springs.place(k, val);
    s.r.forEach((r, i) => springs.place(`r${i}`, r));
    for (let i = 0; i < 8; i++) springs.place(`e${i}`, 0);
  }

  function jumpTo(t) {
    const s = t.shape;
    const values = { x: s.x, y: s.y, w: s.w, h: s.h, fx: t.quib.x, fy: t.quib.y, fs: t.quib.s, fo: t.quib.o, sx: t.slot.x, sy: t.slot.y, bo: t.ink };
    s.r.forEach((r, i) => (values[`r${i}`] = r));
    const on = touched(s, page.screen());
    s.ears.forEach((e, i) => (values[`e${i}`] = s.walls[EAR_WALLS[i]] && on[EAR_WALLS[i]] ? e : 0));
    if (t.float) Object.assign(values, { gx: t.float.cx, gy: t.float.cy, gw: t.float.w, gh: t.float.h, go: t.float.o });
    else values.go = 0;
    for (const [k, val] of Object.entries(values)) springs.place(k, val);
    draw();
  }

  function current() {
    return { x: v('x'), y: v('y'), w: v('w'), h: v('h'), r: [v('r0'), v('r1'), v('r2'), v('r3')] };
  }

  // After each frame: the ears grow where the body lies against a wall of
  // its target, a drop arriving at its wall jiggles once, and the frame is
  // drawn and reported.
  function draw() {
    const screen = page.screen();
    if (!target || !screen) return;
    const cur = current();
    const on = touched(cur, screen);
    target.shape.ears.forEach((e, i) => {
      const wall = EAR_WALLS[i];
      const want = target.shape.walls[wall] && on[wall] ? e : 0;
      if (springs.target(`e${i}`) !== want) springs.animate(`e${i}`, want, motion(want > springs.value(`e${i}`) ? SPRING.earsGrow : SPRING.earsShrink));
    });
    if (pending) {
      const speed = Object.fromEntries(['x', 'y', 'w', 'h'].map((c) => [c, springs.velocity(c)]));
      const got = arrival(pending, cur, speed, screen, { rest: !page.open(), reduced: page.reduced() });
      if (got) {
        pending = null;
        for (const [k, [val, sp]] of Object.entries(got.anims)) springs.animate(k, val, sp);
        if (got.jiggle) jiggle(got.jiggle);
      }
    }
    followEdge(cur);
    const drawnEars = EAR_WALLS.map((wall, i) => (on[wall] ? v(`e${i}`) : 0));
    page.drawn({
      x: v('x'),
      y: v('y'),
      w: v('w'),
      h: v('h'),
      r: [v('r0'), v('r1'), v('r2'), v('r3')],
      walls: target.shape.walls,
      ears: drawnEars,
      fx: v('fx'),
      fy: v('fy'),
      fs: v('fs'),
      fo: v('fo'),
      sx: v('sx'),
      sy: v('sy'),
      jg: v('jg'),
      gx: v('gx'),
      gy: v('gy'),
      gw: v('gw'),
      gh: v('gh'),
      go: v('go'),
      gvx: springs.velocity('gx'),
      gvy: springs.velocity('gy'),
      bo: v('bo'),
      dir: target.dir,
      content: target.content ?? null,
      se: v('se'),
      target: target.shape,
      jiggleWall
    });
  }

  // The stack's near end follows the drop's edge as it is drawn, a little
  // behind it; at once when the page says so (the drop is dragged, motion
  // is reduced, there are no rows to carry, the stack comes up).
  function followEdge(cur) {
    const stack = page.stackEdge();
    if (!stack) return;
    const edge = stack.grows === 'down' ? cur.y + cur.h : cur.y;
    if (stack.instant) {
      if (Math.abs(springs.value('se') - edge) > 0.01) springs.place('se', edge);
    } else if (Math.abs(springs.target('se') - edge) > 0.01) {
      springs.animate('se', edge, SPRING.stackEdge);
    }
  }

  // Resolves once the springs are still, or after `ms`.
  function settle(ms) {
    const now = () => springs.now();
    const until = now() + ms;
    return new Promise((resolve) => {
      const check = () => (springs.settled() || now() >= until ? resolve() : setTimeout(check, 30));
      check();
    });
  }

  return {
    apply,
    /** The spring the next move of the drop takes (the default move after it). */
    next(spec) {
      nextSpec = spec;
    },
    /**
     * The drop starts being dragged: a free drop's body leaves its bubble
     * and starts as nothing in the nearest wall, from where it reaches out
     * while dragged; let go in the open, the blob goes back into its wall.
     */
    grab() {
      const f = target?.float;
      const screen = page.screen();
      if (page.dock()?.kind === 'free' && !page.open() && f) placeBody(wallBlob(f, screen, { ...nearestWall(f, screen), t: 0 }));
      if (!page.open()) form = 'wall';
    },
    /** Whether a target has been worked out yet. */
    hasTarget: () => target !== null,
    /**
     * Before the drop follows the pointer away: it sinks to nothing at its
     * place, and resolves once it is still (at most `ms` later).
     */
    async depart(ms) {
      if (!target) return;
      departing = true;
      springTo(vanished(target), motion(SPRING.floatGone));
      await settle(ms);
    },
    /**
     * After a follow: on a new screen (`moved`) the drop goes to its place
     * there; else it comes back where it was.
     */
    arrive(moved) {
      departing = false;
      if (moved) apply();
      else if (target) springTo(target, motion(SPRING.floatAppear));
    },
    stop: () => springs.stop()
  };
}
