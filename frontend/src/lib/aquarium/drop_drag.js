// Dragging the drop between its docks, and the stack's handle to resize it.
// A press that does not move is a click. The browser's own drag and drop
// never starts from the drop (it would take the pointer away mid-drag), a
// cancelled pointer ends the drag as a release does, and the host, which
// hears a release first when the page is slow, ends it where it saw the
// pointer go up.
import { SPRING } from './springs.js';
import { snapDock, dockPoint, pullOf, positionName } from './dock.js';
import { dragShare } from './stack.js';

/** How far a press moves (px) before it is a drag rather than a click. */
export const DRAG_SLOP = 4;

/** The spring the drop takes from one dock to the next while dragged. */
export function dragSpring(prevKind, nextKind) {
  if (prevKind === 'free' && nextKind === 'free') return SPRING.dragFree;
  if (nextKind === 'free') return SPRING.toFree;
  if (prevKind === 'free' || prevKind !== nextKind) return SPRING.kind;
  return SPRING.dragSame;
}

/**
 * The way the stack grows while the drop is dragged: an open stack keeps
 * its own; else down near the top of the screen (above the menu bar and
 * 200 px, or 22 % of the height), up below that.
 */
export function stackWayWhileDragged({ openGrows, top, screen }) {
  if (openGrows) return openGrows;
  return top < Math.max((screen.menuBar ?? 0) + 200, 0.22 * screen.height) ? 'down' : 'up';
}

/**
 * `page` gives and takes: `dock()`/`setDock(d)`, `screen()`, `open()`,
 * `frameTop()` the drawn drop's top, `openGrows()` the way an open stack
 * grows (null when none), `stackBox()` the drawn stack's box, `hidden()`,
 * `next(spec)` the drop's next spring, `started()` once a press became a
 * drag (the drop leaves its bubble and its wall, and shows if hidden),
 * `setPull(p)`, `ended()` once a drag ended, `sizing()`/`setSizing(s)` the
 * handle's drag, `setShare(share)`, `host()`, `click()`, `saveDock()`,
 * `record(name, props)`, `focusField()`, `released()` on every release.
 */
export function createDropDrag(page) {
  let drag = null;
  let stackWay = null;

  function move(e) {
    const screen = page.screen();
    if (!drag || !screen) return;
    if (!drag.moved && Math.hypot(e.clientX - drag.x, e.clientY - drag.y) < DRAG_SLOP) return;
    if (!drag.moved) {
      drag.moved = true;
      page.started();
    }
    const p = {
      x: Math.min(Math.max(drag.anchor.x + e.clientX - drag.x, 0), screen.width),
      y: Math.min(Math.max(drag.anchor.y + e.clientY - drag.y, 0), screen.height)
    };
    const prev = page.dock();
    const next = snapDock(p, screen, prev);
    page.next(dragSpring(prev.kind, next.kind));
    page.setPull(next.kind === 'free' ? 0 : pullOf(next, screen, p));
    page.setDock(next);
  }

  function up() {
    page.released();
    if (!drag) return;
    const { moved, from, onButton } = drag;
    drag = null;
    page.host()?.setCapture(false);
    if (!moved) return onButton ? undefined : page.click();
    const dock = page.dock();
    page.next(dock.kind === 'free' ? SPRING.releaseFree : SPRING.kind);
    page.ended();
    page.saveDock();
    page.record('panel_position_dragged', { position: positionName(dock), from });
    if (page.open()) page.focusField();
  }

  function sizeMove(e) {
    const box = page.stackBox();
    const screen = page.screen();
    if (!page.sizing() || !box || !screen) return;
    page.setShare(dragShare({ grows: box.up ? 'up' : 'down', near: box.near, y: e.clientY, screenHeight: screen.height }));
  }

  function sizeUp() {
    if (!page.sizing()) return;
    page.setSizing(null);
    page.host()?.setCapture(false);
    page.saveDock();
  }

  return {
    /** Whether a press on the drop is under way (moved or not). */
    pressed: () => drag !== null,
    /** The way the stack grows while dragged. */
    stackWay: () => stackWay,
    // The quick buttons sit on the drop and come under a pointer that rests
    // on it: a press on one that moves drags the drop as a press beside them
    // would; one that does not move stays the button's own click (`onButton`).
    down(e, onButton = false) {
      const dock = page.dock();
      const screen = page.screen();
      if (e.button !== 0 || !dock || !screen) return;
      drag = { x: e.clientX, y: e.clientY, anchor: dockPoint(dock, screen), moved: false, from: page.open() ? 'open' : 'rest', onButton };
      stackWay = stackWayWhileDragged({ openGrows: page.open() ? page.openGrows() : null, top: page.frameTop() ?? 0, screen });
      page.host()?.setCapture(true);
    },
    move,
    up,
    // The stack's handle: the share follows the pointer's distance from the
    // drop's edge and is saved with the dock on release.
    sizeDown(e) {
      if (e.button !== 0 || !page.stackBox() || !page.screen()) return;
      e.preventDefault();
      e.stopPropagation();
      page.setSizing({ pointer: e.pointerId });
      e.currentTarget.setPointerCapture?.(e.pointerId);
      page.host()?.setCapture(true);
    },
    sizeMove,
    sizeUp,
    /** The page's own release (or a cancelled pointer). */
    release() {
      up();
      sizeUp();
    },
    /** The release as the host saw it: the drag ends where the pointer went up. */
    hostRelease(p) {
      if (drag && typeof p?.x === 'number' && typeof p?.y === 'number') move({ clientX: p.x, clientY: p.y });
      if (page.sizing() && typeof p?.y === 'number') sizeMove({ clientY: p.y });
      up();
      sizeUp();
    }
  };
}
