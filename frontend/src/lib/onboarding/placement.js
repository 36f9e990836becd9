// The last beat of the first run: the user chooses where the aquarium lives
// with the position picker, a full-screen overlay the desktop program shows.
// A picker that fails to start, or does not show within ten seconds, must
// not hold the user in onboarding: the beat then ends without a choice.

export const PLACE_TEXT = 'One last thing! Choose where my aquarium lives. Press one of the spots on the screen.';
export const PICKER_WAIT_MS = 10000;

const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

/**
 * One placement beat. `call` invokes a command, `step` records an onboarding
 * step, `complete()` finishes onboarding (once), `later`/`cancel` are the
 * page's timers.
 */
export function createPlacement({ call, step, complete, later, cancel }) {
  let begun = false;
  let shown = false;
  let ended = false;
  let timer = null;

  function end() {
    ended = true;
    cancel(timer);
    timer = null;
    complete();
  }
  function unavailable(reason) {
    if (!begun || ended) return;
    step('v2_place_unavailable', { reason });
    Promise.resolve()
      .then(() => call('companion_chat_position_pick_end', { position: null }))
      .catch(() => {});
    end();
  }

  return {
    /** Starts the beat (once): the picker is asked for and awaited. */
    begin() {
      if (begun) return;
      begun = true;
      step('v2_place_shown');
      timer = later(PICKER_WAIT_MS, () => {
        if (!shown) unavailable('picker_not_shown');
      });
      Promise.resolve()
        .then(() => call('companion_chat_position_pick_start'))
        .catch((e) => unavailable(`start_failed: ${errorText(e)}`));
    },
    /** The overlay reports that it shows. */
    pickerShown() {
      if (!begun || ended) return;
      shown = true;
      cancel(timer);
      timer = null;
    },
    /** The end of a pick: a choice finishes onboarding. */
    picked(payload) {
      if (!begun || ended || !payload || payload.chosen !== true) return;
      step('v2_place_picked', { position: typeof payload.position === 'string' ? payload.position : null });
      end();
    },
    get begun() {
      return begun;
    },
    get ended() {
      return ended;
    }
  };
}

// The six places of the picker and their spots on a screen of `width` ×
// `height` (4 px from the edges; the top spot below `topInset` while picking).
export const PLACES = Object.freeze([
  { id: 'top', label: 'Top' },
  { id: 'left', label: 'Left' },
  { id: 'right', label: 'Right' },
  { id: 'bottom', label: 'Bottom' },
  { id: 'bottom-left', label: 'Bottom left' },
  { id: 'bottom-right', label: 'Bottom right' }
]);

export function placeZone(id, width, height, picking = false, topInset = 0) {
  const m = 4;
  switch (id) {
    case 'top':
      return { x: (width - 280) / 2, y: picking ? topInset + 8 : m, w: 280, h: 40 };
    case 'left':
      return { x: m, y: (height - 280) / 2, w: 18, h: 280 };
    case 'right':
      return { x: width - m - 18, y: (height - 280) / 2, w: 18, h: 280 };
    case 'bottom':
      return { x: (width - 280) / 2, y: height - m - 18, w: 280, h: 18 };
    case 'bottom-left':
      return { x: m, y: height - m - 52, w: 52, h: 52 };
    case 'bottom-right':
      return { x: width - m - 52, y: height - m - 52, w: 52, h: 52 };
    default:
      return null;
  }
}

const PLACE_IDS = PLACES.map((p) => p.id);

/** The picker's state from a `tarnwick:position-pick` payload or the state command's answer. */
export function readPick(raw) {
  const p = raw && typeof raw === 'object' ? raw : {};
  return {
    active: p.active === true,
    current: PLACE_IDS.includes(p.current) ? p.current : null,
    topInset: Number.isFinite(p.top_inset) && p.top_inset > 0 ? p.top_inset : 0
  };
}

/** A drag of the panel from a `tarnwick:position-drag` payload: whether it runs and the place nearest to it. */
export function readDrag(raw) {
  const p = raw && typeof raw === 'object' ? raw : {};
  const active = p.active === true;
  return { active, nearest: active && PLACE_IDS.includes(p.nearest) ? p.nearest : null };
}
