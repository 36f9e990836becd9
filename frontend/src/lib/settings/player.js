// The tutorial video player's state: the open video, the one whose load
// failed, and the header button's hover preview, which appears only after
// the pointer (or focus) has rested on the button for a moment and never
// behind an open player.
import { createMirror } from '../mirror.js';

export const PREVIEW_DELAY_MS = 180;

export function createPlayer({
  capture = () => {},
  opened = () => {},
  timers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t) }
} = {}) {
  const mirror = createMirror({ open: null, failed: null, preview: null }, { on: () => {}, log: console });
  let timer = null;
  const update = (patch) => mirror.set({ ...mirror.get(), ...patch });

  function cancelPreview() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    if (mirror.get().preview !== null) update({ preview: null });
  }

  return {
    subscribe: mirror.subscribe,
    get: mirror.get,
    /** Opens the player; `from` is "feature", "list" or "deeplink". */
    open(slug, from) {
      cancelPreview();
      update({ open: slug, failed: null });
      try {
        capture('tutorial_video_opened', { slug, from });
      } catch {
        /* analytics never affect the page */
      }
      opened(slug);
    },
    close() {
      update({ open: null, failed: null });
    },
    /** The player reported an error for the video it shows. */
    failed(slug) {
      if (mirror.get().open === slug) update({ failed: slug });
    },
    /** The pointer or focus came to the header button of `slug`'s page. */
    hover(slug) {
      cancelPreview();
      if (!slug) return;
      timer = timers.setTimeout(() => {
        timer = null;
        update({ preview: slug });
      }, PREVIEW_DELAY_MS);
    },
    unhover: cancelPreview,
    /** The dashboard was hidden: nothing keeps playing. */
    hidden() {
      cancelPreview();
      update({ open: null, failed: null });
    },
    /** The slug whose preview shows now, or null. */
    previewShown() {
      const s = mirror.get();
      return s.open === null ? s.preview : null;
    }
  };
}
