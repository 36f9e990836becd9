// Windows of an X11 session (internal to this folder).
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.h"
#include "platform/linux/x11_util.h"

namespace tarnwick::platform::linux_backend {

// Child count of the accessible object of a window (from the accessibility
// tree); asking is what makes browser engines build their tree.
using AccessibleChildCount = std::function<Result<std::int32_t>(WindowHandle)>;

std::shared_ptr<Desktop> make_x11_desktop(std::shared_ptr<XConnection> x, AccessibleChildCount children);

}  // namespace tarnwick::platform::linux_backend
