// When the composer closes, the browser reports an entry if the resting
// drop comes under the last place it saw the pointer. Over a click-through
// window that place is stale: the pointer went on to other programs, whose
// moves the page never sees, so no leave would follow and the quick buttons
// would stay. After a close (or a press elsewhere) only a pointer that
// moved counts as coming onto the drop.

export function createStalePointer() {
  let lastPointer = null;
  let staleHover = false;
  const samePlace = (e) => lastPointer !== null && e.clientX === lastPointer.x && e.clientY === lastPointer.y;
  return {
    // A pointer move or press the page saw.
    seen(e) {
      if (!samePlace(e)) staleHover = false;
      lastPointer = { x: e.clientX, y: e.clientY };
    },
    // The pointer went where the page no longer sees it.
    gone() {
      staleHover = true;
    },
    // Whether an entry (its event `e`, if any) is only the stale place coming under the drop.
    staleEntry(e) {
      return !!(staleHover && e && samePlace(e));
    }
  };
}
