// The companion chat panel's resize grip: it sits in the corner away from
// the edge the panel is docked to, and a drag on it asks the desktop
// program for a new size (which the program clamps), one request at a time.

/** The corner the grip sits in for a docked position. */
export function gripCorner(position) {
  switch (position) {
    case 'bottom-right':
      return 'top-left';
    case 'bottom':
    case 'bottom-left':
      return 'top-right';
    case 'right':
      return 'bottom-left';
    default:
      return 'bottom-right';
  }
}

/**
 * The size a drag by (dx, dy) screen pixels asks for, from the window's inner
 * size at the press: panels docked centred on an edge grow on both sides.
 */
export function resizedSize(position, start, dx, dy) {
  let width = start.width;
  if (position === 'left' || position === 'bottom-left') width += dx;
  else if (position === 'right' || position === 'bottom-right') width -= dx;
  else width += 2 * dx;
  let height = start.height;
  if (position === 'left' || position === 'right') height += 2 * dy;
  else if (position === 'top') height += dy;
  else height -= dy;
  return { width, height };
}

/**
 * Sends sizes with `send({width, height, commit})` (a promise): while one is
 * in flight, only the newest waiting size goes next. The commit waits its turn.
 */
export function createResizeSender(send) {
  let inFlight = false;
  let waiting = null;
  function pump() {
    if (inFlight || !waiting) return;
    const next = waiting;
    waiting = null;
    inFlight = true;
    Promise.resolve()
      .then(() => send(next))
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        pump();
      });
  }
  return {
    /** A move: the size to ask for now or, while a request runs, next. */
    move(size) {
      // A commit still waiting keeps its place: the newest move replaces it.
      waiting = { ...size, commit: false };
      pump();
    },
    /** The drag ended: the final size, committed. */
    commit(size) {
      waiting = { ...size, commit: true };
      pump();
    }
  };
}

/**
 * The grip's pointer handlers: a drag asks for sizes, the newest one at a
 * time, and its end commits the last. `send(size)` asks the program (a
 * promise); `position()` and `size()` are the panel's docked position and its
 * window's inner size now; `setResizing` keeps the page's own state of the drag.
 */
export function createGripDrag({ send, position, size, setResizing }) {
  let resizeStart = null;
  const resizer = createResizeSender(send);
  const sizeAt = (e) => resizedSize(position(), resizeStart, e.screenX - resizeStart.x, e.screenY - resizeStart.y);
  return {
    down(e) {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      const { width, height } = size();
      resizeStart = { id: e.pointerId, x: e.screenX, y: e.screenY, width, height };
      setResizing(true);
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        /* the pointer is gone already */
      }
    },
    move(e) {
      if (resizeStart && e.pointerId === resizeStart.id) resizer.move(sizeAt(e));
    },
    end(e) {
      if (!resizeStart || e.pointerId !== resizeStart.id) return;
      resizer.commit(sizeAt(e));
      resizeStart = null;
      setResizing(false);
    }
  };
}
