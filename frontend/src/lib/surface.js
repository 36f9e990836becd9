// A see-through window's page is drawn on the CPU, and the web view then
// lays each change of it over what its earlier frames left in the view's
// surface without clearing it: wherever the page is see-through, whatever
// it removed, moved away or faded out would stay on the screen. Only a new
// surface starts clear, and the program gives the page one when asked (the
// `tarnwickSurface` message, which only see-through windows have): the view
// changes size by a pixel and is drawn whole again.
//
// The page asks once its document has been still for a moment after a
// change that can leave pixels behind: nodes removed, attributes changed
// (a style, a class, a path), an animation or a transition over, or when
// the page says so (surfaceTouched). A page in motion asks nothing until
// it rests. The resize the new surface brings,
// and what the page changes in answer to it, ask for nothing more.

export const QUIET_MS = 150;
// Without the resize (a hidden window gets no new surface) the watch goes on after this.
export const GIVE_UP_MS = 1000;

// The watch of this page, told by the page itself of changes no DOM record
// shows (an animation of its own that finished).
let current = null;

/** Something moved or went that the watch cannot see: ask once the page is still. */
export function surfaceTouched() {
  current?.();
}

// An animation still playing that will end (a spinner that never ends does
// not keep the page from resting).
const moving = (doc) =>
  doc.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);

/** The program's handler for this window, when it is a see-through one. */
export function surfaceHandler(win = globalThis.window) {
  return win?.webkit?.messageHandlers?.tarnwickSurface ?? null;
}

/**
 * Watches `doc` and asks `handler` for a clear surface after each still
 * moment that follows a change. Returns the function that stops watching.
 */
export function watchSurface(handler, { win = window, doc = document } = {}) {
  let quiet = null;
  let giveUp = null;
  let renewing = false;
  const done = () => {
    clearTimeout(giveUp);
    giveUp = null;
    renewing = false;
  };
  const ask = () => {
    quiet = null;
    if (moving(doc)) {
      quiet = setTimeout(ask, QUIET_MS);
      return;
    }
    renewing = true;
    try {
      handler.postMessage('');
    } catch {
      done();
      return;
    }
    giveUp = setTimeout(done, GIVE_UP_MS);
  };
  const touched = () => {
    if (renewing) return;
    clearTimeout(quiet);
    quiet = setTimeout(ask, QUIET_MS);
  };
  // The new surface's size reached the page: two frames later it is drawn.
  const resized = () => {
    if (renewing) win.requestAnimationFrame(() => win.requestAnimationFrame(done));
  };
  const observer = new win.MutationObserver((records) => {
    if (records.some((r) => r.type === 'attributes' || r.removedNodes.length > 0)) touched();
  });
  observer.observe(doc, { childList: true, subtree: true, attributes: true });
  const ends = ['animationend', 'animationcancel', 'transitionend', 'transitioncancel'];
  for (const e of ends) win.addEventListener(e, touched, true);
  win.addEventListener('resize', resized);
  current = touched;
  return () => {
    if (current === touched) current = null;
    observer.disconnect();
    for (const e of ends) win.removeEventListener(e, touched, true);
    win.removeEventListener('resize', resized);
    clearTimeout(quiet);
    clearTimeout(giveUp);
  };
}
