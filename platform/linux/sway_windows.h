// The window sway has focused, as its own IPC socket tells it ($SWAYSOCK):
// every Wayland and XWayland window of the session has its title, app id
// and process there, whether or not the program shows an accessibility
// tree. The focus is followed by the compositor's window and workspace
// events on a connection of its own; the whole tree is asked for only at
// the start and when the focus may have left every window.
//
// As a Desktop it knows the focused window alone (by sway's container id):
// its title, app id (the window class), process and place.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// "unavailable" when no sway socket is named or it does not answer.
Result<std::shared_ptr<Desktop>> open_sway_windows(const std::string& socket_path);

}  // namespace tarnwick::platform::linux_backend
