#include "gui/commands/grants.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::gui {

bool glob_match(std::string_view p, std::string_view t) {
    // Iterative wildcard match with back-tracking to the last '*'.
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool Grants::allows(std::string_view label, std::string_view command) const {
    for (const auto& g : grants_) {
        bool window = std::any_of(g.window_patterns.begin(), g.window_patterns.end(),
                                  [&](const std::string& w) { return glob_match(w, label); });
        if (!window) continue;
        // A bare "*" grants the application's commands, never the shell's:
        // those are always named one by one.
        for (const auto& c : g.command_patterns) {
            if (command.starts_with("plugin:") && !std::string_view(c).starts_with("plugin:")) continue;
            if (glob_match(c, command)) return true;
        }
    }
    return false;
}

Grants Grants::standard() {
    const std::vector<std::string> full_windows = {"aquarium", "aquarium-window", "companion", "companion-chat",
                                                   "login",    "onboarding",      "settings"};
    const std::vector<std::string> helper_windows = {"caret-*", "onboarding-guide", "position-overlay"};
    std::vector<std::string> all_windows = full_windows;
    all_windows.insert(all_windows.end(), helper_windows.begin(), helper_windows.end());

    // Shell commands every window of the program may use.
    const std::vector<std::string> shell_common = {
        "plugin:app|version",       "plugin:app|name",        "plugin:app|identifier",
        "plugin:app|bundle_type",   "plugin:event|emit",      "plugin:event|emit_to",
        "plugin:event|listen",      "plugin:event|unlisten",  "plugin:window|close",
        "plugin:window|minimize",   "plugin:window|set_focus", "plugin:window|start_dragging",
        "plugin:window|theme",      "plugin:window|is_visible", "plugin:window|is_focused",
        "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
        "plugin:window|title",
        "plugin:window|scale_factor", "plugin:window|inner_size", "plugin:window|outer_size",
        "plugin:window|inner_position", "plugin:window|outer_position",
        "plugin:window|set_size",   "plugin:window|set_position",
        "plugin:window|current_monitor", "plugin:window|primary_monitor", "plugin:window|available_monitors",
        "plugin:window|working_monitor",
        "plugin:window|monitor_from_point", "plugin:window|cursor_position", "plugin:window|is_always_on_top",
        "plugin:window|set_ignore_cursor_events", "plugin:window|set_input_rects", "plugin:window|set_focusable",
        "plugin:opener|open_url",
    };
    // The full windows may ask the host to start or stop the daemon; the host
    // chooses the program and its arguments itself.
    const std::vector<std::string> shell_full = {"plugin:shell|execute", "plugin:shell|kill",
                                                 "plugin:window|set_fullscreen"};
    // The helper overlays talk to the host only about themselves.
    const std::vector<std::string> helper_commands = {
        "caret_overlay_*", "edit_mode_*",          "edit_tank_ready",
        "field_quib_*",    "quib_menu_icon",       "get_field_quib_enabled",
        "set_field_quib_enabled", "onboarding_guide*", "skip_onboarding_cmd", "companion_chat_position_pick_*",
        "frontend_log",    "get_reduce_visual_effects", "transcription_*",
    };

    std::vector<Grant> g;
    g.push_back({full_windows, {"*"}});
    g.push_back({helper_windows, helper_commands});
    g.push_back({all_windows, shell_common});
    g.push_back({full_windows, shell_full});
    // The quib's right click opens a native menu, and so do a right click
    // on the drop, on a chat of the aquarium's chat window and on the
    // resting chat panel (its quit menu).
    g.push_back({{"caret-quib", "aquarium", "aquarium-window", "companion-chat"}, {"plugin:menu|popup"}});
    return Grants(std::move(g));
}

namespace {

std::string lower_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return scheme;
}

}  // namespace

bool url_allowed_to_open(std::string_view url) {
    const std::string scheme = lower_scheme(url);
    if (scheme.empty()) return false;
    const auto rest = url.substr(scheme.size() + 1);
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    if (scheme != "http" && scheme != "https") return false;
    // A web link needs a host: "https://" followed by something.
    return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
}

bool url_in_opener_scope(std::string_view url) {
    if (url_allowed_to_open(url)) return true;
    const std::string scheme = lower_scheme(url);
    if (scheme != "slack" && scheme != "claude") return false;
    auto rest = url.substr(scheme.size() + 1);
    if (!rest.starts_with("//") || rest.size() == 2) return false;
    rest.remove_prefix(2);
    if (scheme == "slack") return true;
    // "claude://<host>/<anything>": a host, then a path.
    const auto slash = rest.find('/');
    return slash != std::string_view::npos && slash > 0;
}

}  // namespace tarnwick::gui
