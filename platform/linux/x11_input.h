// Keys, idle time and the click hook of an X11 session (internal).
#pragma once

#include <memory>
#include <string>

#include "platform/input.h"
#include "platform/linux/x11_util.h"

namespace tarnwick::platform::linux_backend {

// `x` injects keys and reads key state and idle time; the click hook opens
// a connection of its own on `display_name` for its thread.
Result<std::shared_ptr<Input>> make_x11_input(std::shared_ptr<XConnection> x, std::string display_name);

}  // namespace tarnwick::platform::linux_backend
