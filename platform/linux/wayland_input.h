// Keys and the clipboard on a Wayland session, where the compositor offers
// them to a program without a window (the wlroots compositors: sway and its
// kin; KWin offers the clipboard alone).
//
// Keys go through a virtual keyboard of the program's own
// (zwp_virtual_keyboard_v1): its keymap is written here, with a key for
// every key the program presses and one more for each character it types
// that the keymap lacks. Its keys reach the focused window as a keyboard's
// do, with this keyboard's modifiers only (a key the user holds on the real
// keyboard does not combine with them). The compositor tells no program
// which keys the user holds or when they last typed, and shows no pointer
// events: those parts of the input answer that they cannot.
//
// The clipboard goes through the compositor's clipboard for programs
// without a focused window (zwlr_data_control_v1): every change of the
// selection is an offer of types, read on request through a pipe; content
// this program puts there is served from memory until another program
// takes the selection.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace tarnwick::platform::linux_backend {

// "unavailable" when the compositor offers no virtual keyboard (or no
// Wayland display is reachable).
Result<std::shared_ptr<Input>> open_wayland_keyboard();

// The keymap the virtual keyboard sends, in xkb's text form: the program's
// own keys at fixed codes from code 9 (its modifiers first), then the
// `extra` keysyms one a key.
std::string virtual_keyboard_keymap(std::span<const unsigned long> extra);

// "unavailable" when the compositor offers no clipboard to a program
// without a focused window.
Result<std::shared_ptr<Clipboard>> open_wayland_clipboard();

}  // namespace tarnwick::platform::linux_backend
