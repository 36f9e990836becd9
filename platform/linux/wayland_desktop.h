// The windows of a Wayland session: the accessibility tree's frames (the
// active one is the window in front) and, where the compositor runs
// XWayland, the X programs' windows through the X server it gives them.
// An X window the compositor made active is the window in front, named by
// its X properties (title, program, process); once a Wayland window has the
// focus the compositor clears the X server's active window and the tree's
// active frame is in front again. Where the compositor names its focused
// window (sway's IPC), a window whose program shows no tree, or whose
// tree's active frame is another program's, is in front by the title, app
// id and process the compositor gives; without that a window of neither
// (a Wayland program without a tree) leaves nothing in front rather than
// the last one read.
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// The handles of X windows carry this bit, so that they never meet the
// tree's frame numbers.
inline constexpr WindowHandle kXwaylandWindowBit = WindowHandle{1} << 40;
// And those of the compositor's windows this one.
inline constexpr WindowHandle kCompositorWindowBit = WindowHandle{1} << 41;

// `xwayland` may be null (a compositor without XWayland), and so may
// `compositor` (one that names no focused window).
std::shared_ptr<Desktop> make_wayland_desktop(std::shared_ptr<Desktop> tree, std::shared_ptr<Desktop> xwayland,
                                              std::shared_ptr<Desktop> compositor = nullptr);

}  // namespace tarnwick::platform::linux_backend
