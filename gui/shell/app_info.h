// Who the desktop program is and the windows it is built with. Fixed at
// build time; nothing here is read from disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui {

inline constexpr const char* kProductName = "Tarnwick";
inline constexpr const char* kVersion = "0.1.69";
inline constexpr const char* kIdentifier = "com.velto.tarnwick";
inline constexpr const char* kDescription = "A memory app";
// The scheme the pages are served under ("tarnwick-app://localhost/settings").
inline constexpr const char* kAppScheme = "tarnwick-app";
inline constexpr const char* kAppOrigin = "tarnwick-app://localhost";
// The scheme of links other programs hand to this one ("tarnwick://auth?...").
inline constexpr const char* kDeepLinkScheme = "tarnwick";

struct WindowConfig {
    std::string label;
    std::string route;  // "/settings"
    std::string title;
    int width = 0, height = 0;  // logical pixels, inner size
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool skip_taskbar = false;
    // See-through where the page draws nothing (needs a compositing
    // manager); a window that is not paints an opaque background.
    bool transparent = true;
    bool decorations = false;
    bool center = false;
    bool keep_above = false;
    // Takes the keyboard when shown; otherwise it appears without taking
    // the focus from the window that has it.
    bool focus = true;
    // A click gives it the keyboard.
    bool focusable = true;
};

// The four windows created hidden at start.
const std::vector<WindowConfig>& configured_windows();
// The dashboard window, created on first request.
const WindowConfig& settings_window_config();
// The sign-in window, created hidden at start; its page loads when shown.
const WindowConfig& login_window_config();

}  // namespace tarnwick::gui
