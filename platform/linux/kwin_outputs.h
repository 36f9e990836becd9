// The output KWin has active (the one under the pointer, KDE's default, or
// the active window's where the user switched "active screen follows
// mouse" off), as a script of ours running inside KWin tells it: KWin says
// no such thing to a program on Wayland, but its scripts read
// `workspace.activeScreen`. The script is written to a folder of its own in
// the user's runtime folder (tarnwick-kwin), loaded through KWin's scripting interface and started; whenever
// the active output's place changes (the pointer or the active window
// going to another output, outputs added or resized) it calls this
// connection's object with that place. Calls from anyone but KWin are
// refused. The script is unloaded again when this ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/linux/sway_outputs.h"
#include "platform/types.h"

namespace tarnwick::platform::linux_backend {

// Called on the watch's own thread whenever the active output changes to
// another place. "unavailable" when the session bus has no KWin, or KWin
// takes no script.
Result<std::unique_ptr<FocusedOutput>> open_kwin_focused_output(std::function<void()> on_change);

// The place in a report of the script; none when the text is not such a
// report or names no output.
std::optional<Rect> parse_kwin_output_report(std::string_view json);

}  // namespace tarnwick::platform::linux_backend
