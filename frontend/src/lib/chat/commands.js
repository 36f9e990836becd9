// The desktop program's commands the chat pages use, by name in one place.
import { invoke } from '../host.js';

export const CMD = Object.freeze({
  chatSend: 'chat_send',
  chatCancel: 'chat_cancel',
  chatConfirmTool: 'chat_confirm_tool',
  chatTitleThread: 'chat_title_thread',
  chatFlushRecent: 'chat_flush_recent',
  chatPrewarm: 'chat_prewarm',
  firstExchange: 'onboarding_first_exchange',
  historyLoad: 'chat_history_load',
  historyGet: 'chat_history_get',
  historySave: 'chat_history_save',
  historyMerge: 'chat_history_merge',
  historyDelete: 'chat_history_delete',
  historyArchive: 'chat_history_archive',
  suggestions: 'generate_chat_suggestions',
  setState: 'companion_chat_set_state',
  getPosition: 'companion_chat_get_position',
  isOpen: 'companion_chat_is_open',
  makeKey: 'companion_chat_make_key',
  setPinned: 'companion_chat_set_pinned',
  setPaused: 'companion_chat_set_paused',
  setNudgeCardActive: 'companion_chat_set_nudge_card_active',
  setGlowBreathing: 'companion_chat_set_glow_breathing',
  resizeExpanded: 'companion_chat_resize_expanded',
  setMenuOpen: 'companion_chat_set_menu_open',
  setGlassAppearance: 'companion_chat_set_glass_appearance',
  setGlowIntensity: 'companion_chat_set_glow_intensity',
  nativeMenu: 'plugin:menu|popup',
  dragStart: 'companion_chat_drag_start',
  dragFrame: 'companion_chat_drag_frame',
  dragEnd: 'companion_chat_drag_end',
  clearNativeChrome: 'companion_clear_native_chrome',
  onboardingIsDone: 'onboarding_is_done',
  captureIsPaused: 'capture_is_paused',
  permissionRequired: 'capture_permission_required',
  openAccessibilityPane: 'open_accessibility_pane',
  openSettings: 'open_settings_window',
  secondsSinceInput: 'seconds_since_last_input',
  playNudgeCue: 'play_nudge_cue',
  runMessageAction: 'run_message_action',
  healthConfirmedOk: 'health_confirmed_ok',
  liveReplies: 'chat_live_replies',
  openUrl: 'plugin:opener|open_url',
  quit: 'quit_app'
});

/** Invokes a command of the table by its key. */
export function call(key, args) {
  const name = CMD[key];
  if (!name) return Promise.reject(new Error(`unknown chat command: ${key}`));
  return invoke(name, args);
}

/** Fire and forget: a failure is ignored. */
export function tell(key, args) {
  call(key, args).catch(() => {});
}
