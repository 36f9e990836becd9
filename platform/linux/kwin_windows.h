// The window KWin has active, as a script of ours running inside KWin tells
// it: KWin gives a program no list of windows and no focused window of its
// own on Wayland, but its scripts see every window (Wayland and XWayland,
// with or without an accessibility tree) and may call a program over the
// session bus. The script is written to the user's runtime folder, loaded
// through KWin's scripting interface and started; at each change of the
// active window (and of its title) it calls this connection's object with
// the window's title, class, process and place. Calls from anyone but KWin
// are refused. The script is unloaded again when this ends.
//
// As a Desktop it knows the active window alone: its title, class (the
// window class or app id), process and place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// "unavailable" when the session bus has no KWin, or KWin takes no script.
Result<std::shared_ptr<Desktop>> open_kwin_windows();

// The window KWin's script reported, from its JSON (a window of none when
// its id is empty); none when the text is not such a report.
struct KwinReport {
    std::string id, caption, app;
    ProcessId pid = 0;
    Rect rect;
};
std::optional<std::optional<KwinReport>> parse_kwin_report(std::string_view json);

}  // namespace tarnwick::platform::linux_backend
