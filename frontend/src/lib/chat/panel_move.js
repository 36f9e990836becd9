// Moving the companion chat panel: a press on the header (not on its
// buttons or fields) that travels 10 px drags it. The program shrinks the
// window to a pill that follows the pointer over the places the panel can
// go, and docks it expanded at the one nearest where it is let go.

/**
 * The header's pointer handlers. `tell(name, args)` and `call(name, args)`
 * reach the program; `setDragging` and `isDragging` keep the page's own
 * state of the move; `onDragged(position)` hears where a move that ended with
 * the pointer's release docked the panel.
 */
export function createHeaderDrag({
  tell,
  call,
  setDragging,
  isDragging,
  onDragged,
  frame = (f) => requestAnimationFrame(f),
  cancelFrame = (id) => cancelAnimationFrame(id)
}) {
  let tracking = null;
  let dragAt = null;
  let dragFrame = 0;
  function stopDragFrames() {
    if (dragFrame) cancelFrame(dragFrame);
    dragFrame = 0;
    dragAt = null;
  }
  return {
    down(e) {
      if (e.button !== 0 || e.target?.closest?.('button, input, textarea, a')) return;
      // The press is the move's own: it selects no text, since a later press
      // on selected text would start the browser's drag-and-drop of it, which
      // takes the pointer and the release from the page.
      e.preventDefault();
      tracking = { id: e.pointerId, x: e.screenX, y: e.screenY, dragged: false };
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        /* the pointer is gone already */
      }
    },
    move(e) {
      if (!tracking || e.pointerId !== tracking.id) return;
      if (!tracking.dragged) {
        if (Math.hypot(e.screenX - tracking.x, e.screenY - tracking.y) < 10) return;
        tracking.dragged = true;
        setDragging(true);
        tell('dragStart');
        return;
      }
      dragAt = { x: e.screenX, y: e.screenY };
      if (dragFrame) return;
      dragFrame = frame(() => {
        dragFrame = 0;
        if (isDragging() && dragAt) tell('dragFrame', { x: dragAt.x - 75, yFromTop: dragAt.y - 17, w: 150, h: 34 });
      });
    },
    async up(e) {
      if (!tracking || e.pointerId !== tracking.id) return;
      const { dragged } = tracking;
      tracking = null;
      if (!dragged) return;
      stopDragFrames();
      let p = null;
      try {
        p = await call('dragEnd', { position: null });
      } catch {
        p = null;
      }
      if (typeof p === 'string' && e.type === 'pointerup') {
        try {
          onDragged(p);
        } catch {
          /* analytics never stop the page */
        }
      }
      setDragging(false);
    },
    /** The program ended the move itself. */
    cancel() {
      tracking = null;
      setDragging(false);
      stopDragFrames();
    }
  };
}
