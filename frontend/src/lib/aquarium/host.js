// The aquarium's commands of the desktop program, by name in one place, and
// the drop's small host adaptor: every call is fire-and-forget unless the
// page needs its answer, and a failure never breaks the page.
import { invoke } from '../host.js';

export const AQ = Object.freeze({
  active: 'aquarium_active',
  screen: 'aquarium_screen',
  elsewhere: 'aquarium_elsewhere',
  follow: 'aquarium_follow',
  setHitRects: 'aquarium_set_hit_rects',
  setWatchRects: 'aquarium_set_watch_rects',
  setCapture: 'aquarium_set_capture',
  setChatOpen: 'aquarium_set_chat_open',
  setMenuOpen: 'aquarium_set_menu_open',
  focus: 'aquarium_focus',
  blur: 'aquarium_blur',
  dockGet: 'aquarium_dock_get',
  dockSet: 'aquarium_dock_set',
  notesGet: 'aquarium_notes_get',
  notesSet: 'aquarium_notes_set',
  glass: 'aquarium_glass',
  glassSupported: 'aquarium_glass_supported',
  windowOpen: 'aquarium_window_open',
  windowReady: 'aquarium_window_ready',
  windowFocus: 'aquarium_window_focus',
  windowMinimize: 'aquarium_window_minimize',
  windowClose: 'aquarium_window_close',
  windowDrag: 'aquarium_window_drag',
  windowVisible: 'aquarium_window_visible',
  windowLights: 'aquarium_window_lights',
  openSettings: 'open_settings_window',
  quit: 'quit_app',
  secondsSinceInput: 'seconds_since_last_input',
  playNudgeCue: 'play_nudge_cue'
});

/** Invokes an aquarium command by its key. */
export function aq(key, args) {
  const name = AQ[key];
  if (!name) return Promise.reject(new Error(`unknown aquarium command: ${key}`));
  return invoke(name, args);
}

/** Fire and forget. */
export function tellAq(key, args) {
  aq(key, args).catch(() => {});
}

/** The answer, or `fallback` when the command fails. */
export async function askAq(key, args, fallback) {
  try {
    return await aq(key, args);
  } catch {
    return fallback;
  }
}
