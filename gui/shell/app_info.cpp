#include "gui/shell/app_info.h"

namespace tarnwick::gui {

const std::vector<WindowConfig>& configured_windows() {
    static const std::vector<WindowConfig> w = {
        {"onboarding", "/onboarding", "Welcome to Tarnwick", 460, 700, std::nullopt, false, false},
        {"companion", "/companion", "Tarnwick", 588, 132, std::make_pair(72, 56), true, true},
        {"companion-chat", "/companion-chat", "Tarnwick Chat", 588, 333, std::nullopt, true, true},
        {"onboarding-guide", "/onboarding-guide", "Tarnwick Guide", 400, 250, std::nullopt, false, true},
    };
    return w;
}

const WindowConfig& settings_window_config() {
    // Opaque: no backdrop effect would show through it on this desktop.
    static const WindowConfig w = {"settings", "/settings", "Tarnwick Dashboard", 1120, 720, std::make_pair(760, 500),
                                   true, false, false, false, true};
    return w;
}

const WindowConfig& login_window_config() {
    static const WindowConfig w = {"login", "/login", "Tarnwick", 420, 560, std::nullopt,
                                   false, false, true, false, true};
    return w;
}

}  // namespace tarnwick::gui
