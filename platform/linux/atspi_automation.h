// The accessibility tree of the session through AT-SPI (internal).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/automation.h"
#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// What the automation client needs to know of windows: a window's process
// and title, and the window under a screen point. Windows of a Wayland
// session are the accessibility tree's own frames (see atspi_desktop.cpp).
struct WindowInfo {
    ProcessId pid = 0;
    std::string title;
};
struct WindowLookup {
    std::function<std::optional<WindowInfo>(WindowHandle)> info;
    std::function<WindowHandle(std::int32_t, std::int32_t)> window_at;
    std::function<WindowHandle()> foreground;
    // The window's rectangle in the display's own pixels, where the desktop
    // knows it: a program drawn at a scale of two or more reports its
    // accessibility extents in its own scaled units, and the ratio of its
    // frame to its window says by how much.
    std::function<std::optional<Rect>(WindowHandle)> rect;
};

class AtspiContext;

// Connects to the accessibility bus and switches the session's
// accessibility on (org.a11y.Status IsEnabled), so that browser engines
// build their trees. "unavailable" when there is no accessibility bus.
Result<std::shared_ptr<AtspiContext>> open_atspi();

std::shared_ptr<AutomationFactory> make_atspi_automation(std::shared_ptr<AtspiContext> ctx, WindowLookup windows);

// Child count of the frame that shows the window (for Desktop).
Result<std::int32_t> frame_child_count(AtspiContext& ctx, const WindowLookup& windows, WindowHandle w);

// A desktop made of the accessibility tree's frames alone, for a session
// whose windows cannot be read otherwise (Wayland): the active frame is the
// foreground window, its name the title, its program's process the owner.
std::shared_ptr<Desktop> make_atspi_desktop(std::shared_ptr<AtspiContext> ctx);

}  // namespace tarnwick::platform::linux_backend
