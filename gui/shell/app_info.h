// Who the desktop program is and the windows it is built with. Fixed at
// build time; nothing here is read from disk.
#pragma once

#include "core/desktop/app_version.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

inline constexpr const char* kProductName = "Tarnwick";
inline constexpr const char* kVersion = app_version::APP_VERSION_TEXT;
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

// The window's size (and its least size) made to fit a work area of
// `area_w` x `area_h` logical pixels with a margin of 24 on each side: on a
// small or scaled screen the usual size would run off its edges. A window
// that fits is left as it is.
WindowConfig fit_to_work_area(WindowConfig c, int area_w, int area_h);

// The dashboard sized to the screen's work area: as tall as the area gives
// room for (up to 1000, so that its sidebar shows every page on a 1080p
// screen), and then fitted to it as above.
WindowConfig dashboard_for_work_area(WindowConfig c, int area_w, int area_h);

// The four windows created hidden at start (each only once its page exists).
const std::vector<WindowConfig>& configured_windows();
// The dashboard window, created on first request.
const WindowConfig& settings_window_config();
// The sign-in window, created hidden at start; its page loads when shown.
const WindowConfig& login_window_config();

// Every window label of the program with the route its page has, whether the
// window is configured or made by the program later ("caret", "aquarium"...).
// The front-end's window table (frontend/src/lib/windows.js) is the same.
const std::vector<std::pair<std::string, std::string>>& window_routes();

// What the embedded front-end's build says of itself (its `_app/routes.json`):
// the routes its router has a page for, and its copy of the window table.
struct FrontendRoutes {
    std::set<std::string> pages;
    std::map<std::string, std::string> windows;  // label -> route
    bool has_page(std::string_view route) const { return pages.count(std::string(route)) > 0; }
};

// Reads `_app/routes.json`; an error when it is not the build's route list.
Result<FrontendRoutes> parse_frontend_routes(std::string_view json);

// The windows this build makes: a window whose page the front-end does not
// have is never made, so that no window ever shows the error page.
struct WindowPlan {
    // Made hidden at start, in this order.
    std::vector<WindowConfig> at_start;
    // The dashboard, preloaded hidden at start and shown on request.
    std::optional<WindowConfig> dashboard;
    bool has(std::string_view label) const;
};
WindowPlan plan_windows(const FrontendRoutes& routes);

}  // namespace tarnwick::gui
