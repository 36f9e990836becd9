// The output sway has focused (the one the user works on: the focused
// window's, or the empty workspace's the user moved to), as sway's IPC
// tells it, followed through its workspace and output events on a
// connection of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/types.h"

namespace tarnwick::platform::linux_backend {

class FocusedOutput {
public:
    virtual ~FocusedOutput() = default;
    // The focused output's place in the layout (logical pixels, as sway's
    // `get_outputs` gives it); none while no output has the focus.
    virtual std::optional<Rect> focused() const = 0;
};

// Called on the watch's own thread whenever the focused output changes to
// another place. "unavailable" when no sway socket is named or it does not
// answer.
Result<std::unique_ptr<FocusedOutput>> open_sway_focused_output(const std::string& socket_path,
                                                                std::function<void()> on_change);

// The focused output's place in a `get_outputs` reply; none when no active
// output has the focus or the reply is not sway's.
std::optional<Rect> focused_output_in(const std::string& reply);

}  // namespace tarnwick::platform::linux_backend
