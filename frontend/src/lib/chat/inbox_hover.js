// The inbox opens under a pointer that stays on its entry, and closes a
// moment after the pointer left both the entry and the inbox.

export const FLYOUT_OPEN_MS = 180;
export const FLYOUT_CLOSE_MS = 240;

/**
 * `isOpen()` says whether the inbox is open, `sidebarOpen()` whether the
 * sidebar it opens beside is; `open()` opens the inbox, `close()` closes it.
 */
export function createInboxHover({
  isOpen,
  sidebarOpen,
  open,
  close,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t)
}) {
  let flyoutHover = null;
  return {
    hover(inside, onEntry = true) {
      cancel(flyoutHover);
      flyoutHover = null;
      // The pointer on the open inbox only keeps it open.
      if (inside && !onEntry) return;
      flyoutHover = later(
        () => {
          flyoutHover = null;
          if (inside && !isOpen() && sidebarOpen()) open();
          else if (!inside && isOpen()) close();
        },
        inside ? FLYOUT_OPEN_MS : FLYOUT_CLOSE_MS
      );
    },
    // A click or the sidebar closing decides at once: no pending hover acts after it.
    cancel() {
      cancel(flyoutHover);
    }
  };
}
