// How the stack's rows come and go: a row's entry when it is first drawn
// (from the drop's edge, a reply growing from its corner, a parked stack
// rising back), a row leaving while the stack stays open, and the whole
// stack sinking into the drop when it closes (and rising back when opened
// again before it is down).
import { tick } from 'svelte';
import { Springs } from './springs.js';
import { rowEntry, rowSink, sinkMs, rowRise, rowExit, landingScale, LANDED, ROW_SPRING } from './stack.js';

/**
 * `page` gives: `stack()` the stack's element (or null); `up()` that the
 * stack grows upwards; `reduced()` that motion is reduced; `open()` that
 * the composer is open; `sinking()`/`setSinking(v)` whether a sink is under
 * way; `moved()` once a row's motion ended (its old pixels are to go);
 * `poke()` while rows move (the glass behind them follows).
 * `springOptions` are the growing replies' clock (a page's frames unless given).
 */
export function createStackMotion(page, springOptions = {}) {
  let sinkRun = 0;
  let sinkTimer = null;

  // Every row sinks towards the drop, newest first, and stays there; `then`
  // runs when the last has arrived, unless another sink or an opening came
  // first. A sink stopped early rises back to where it was.
  function sink(then) {
    const run = ++sinkRun;
    clearTimeout(sinkTimer);
    const stack = page.stack();
    const els = stack ? [...stack.children].filter((x) => x instanceof HTMLElement) : [];
    if (els.length === 0) return void then();
    page.setSinking(true);
    const up = page.up();
    const reduced = page.reduced();
    els.forEach((el) => {
      const top = el.offsetTop - stack.scrollTop;
      const { animation, vars } = rowSink({
        order: els.length - 1 - Number(el.dataset.position),
        distance: up ? stack.clientHeight - top : top + el.offsetHeight,
        towards: up ? 1 : -1,
        reduced
      });
      for (const [k, v] of Object.entries(vars)) el.style.setProperty(k, v);
      el.style.animation = animation;
      el.classList.add('sinking');
    });
    sinkTimer = setTimeout(async () => {
      if (run !== sinkRun) return;
      then();
      await tick();
      if (run === sinkRun) page.setSinking(false);
    }, sinkMs(els.length, reduced) + 40);
  }

  function unsink() {
    if (!page.sinking()) return;
    page.poke();
    sinkRun++;
    clearTimeout(sinkTimer);
    page.setSinking(false);
    const stack = page.stack();
    for (const el of stack ? [...stack.children] : []) {
      if (!(el instanceof HTMLElement) || !el.classList.contains('sinking')) continue;
      el.classList.remove('sinking');
      const a = el.getAnimations().find((x) => x.animationName === 'aq-row-sink');
      if (!a) continue;
      a.onfinish = () => {
        el.style.animation = '';
        page.moved();
      };
      a.reverse();
    }
  }

  // Rows leaving while the stack stays open; a sinking stack takes its rows
  // with it, and the pending row just goes.
  function leaving(node, { position, pending }) {
    return rowExit({ position, towards: page.up() ? 1 : -1, reduced: page.reduced(), none: pending || page.sinking() || !page.open() });
  }

  // A new reply grows from its corner nearest the drop on the row spring,
  // frame by frame, held back so that it never comes within 6 px of the row
  // before it (that row may still be moving into place).
  const growing = new Map();
  let growSeq = 0;
  const grow = new Springs({ ...springOptions, onFrame: () => growFrame() });
  function land(el) {
    const key = `g${++growSeq}`;
    growing.set(key, el);
    el.style.transformOrigin = page.up() ? 'bottom left' : 'top left';
    el.style.scale = '0';
    el.style.opacity = '0';
    grow.ensure(key, 0);
    grow.animate(key, 1, ROW_SPRING);
  }
  function growFrame() {
    const stack = page.stack();
    for (const [key, el] of growing) {
      const v = grow.value(key);
      let s = v;
      if (el.isConnected) {
        // The row before it is the one further from the drop.
        const up = page.up();
        const box = el.getBoundingClientRect();
        // Heights as laid out, fractions kept: a whole-pixel height a little
        // over the row's own would hold it short of landed for ever.
        const laid = (x) => parseFloat(getComputedStyle(x).height) || 0;
        const stackLaid = stack ? laid(stack) : 0;
        const k = stackLaid > 0 ? stack.getBoundingClientRect().height / stackLaid : 1;
        const prev = up ? el.previousElementSibling : el.nextElementSibling;
        const before = prev ? prev.getBoundingClientRect()[up ? 'bottom' : 'top'] : null;
        s = landingScale({ value: v, height: laid(el) * k, near: up ? box.bottom : box.top, before, towards: up ? 1 : -1 });
      }
      if (!el.isConnected || s >= LANDED) {
        el.style.scale = '';
        el.style.opacity = '';
        el.style.transformOrigin = '';
        growing.delete(key);
        page.moved();
        grow.drop(key);
        continue;
      }
      el.style.scale = s.toFixed(4);
      el.style.opacity = Math.min(1, 2 * s).toFixed(3);
    }
    // Held back after its spring has arrived, a reply keeps looking until
    // the row before it has moved out of its way.
    if (growing.size && grow.settled()) grow.wake(true);
    page.poke();
  }

  // A stack row's entry, set once when it is first drawn: measured against
  // the drop's edge below the stack, which is where rows come from.
  // A note's beats all come from as far as the first of them. Distances are
  // read from the layout, so that rows already moving in do not count
  // where their animation has them.
  function entering(el, { kind, position, rank, group }) {
    const stack = el.parentElement;
    const up = page.up();
    const reduced = page.reduced();
    const towards = up ? 1 : -1;
    const from = group ? [...(stack?.children ?? [])].filter((x) => x instanceof HTMLElement && x.dataset.group === group) : [el];
    const scroll = stack?.scrollTop ?? 0;
    const distance = up
      ? (stack?.clientHeight ?? 0) - Math.min(...from.map((x) => x.offsetTop - scroll))
      : Math.max(...from.map((x) => x.offsetTop - scroll + x.offsetHeight));
    let { animation, vars } = rowEntry({
      kind,
      position,
      rank,
      distance: Math.max(12, distance),
      stackHeight: stack?.clientHeight ?? 0,
      towards,
      reduced
    });
    if (kind === 'landing' && !reduced) {
      land(el);
      return {};
    }
    if (kind === 'rise') ({ animation, vars } = rowRise({ position, stackHeight: stack?.clientHeight ?? 0, towards, reduced }));
    for (const [k, v] of Object.entries(vars)) el.style.setProperty(k, v);
    el.style.animation = animation;
    const done = (e) => {
      // Only its own entry counts (a lane's move may still run on the row).
      if (e.target !== el || el.getAnimations?.().some((a) => 'animationName' in a && a.playState === 'running')) return;
      el.style.animation = '';
    };
    el.addEventListener('animationend', done);
    return { destroy: () => el.removeEventListener('animationend', done) };
  }

  return {
    sink,
    unsink,
    leaving,
    entering,
    stop() {
      clearTimeout(sinkTimer);
      grow.stop();
    }
  };
}
