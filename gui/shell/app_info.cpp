#include "gui/shell/app_info.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tarnwick::gui {

const std::vector<WindowConfig>& configured_windows() {
    static const std::vector<WindowConfig> w = {
        {"onboarding", "/onboarding", "Welcome to Tarnwick", 460, 700, std::nullopt, false, false},
        // The quib: kept above other windows; showing it leaves the keyboard
        // with the program the user is in, a click on it (which opens its
        // chat) takes it.
        {"companion", "/companion", "Tarnwick", 588, 132, std::make_pair(72, 56), true, true, true, false, false, true,
         false, true},
        {"companion-chat", "/companion-chat", "Tarnwick Chat", 588, 333, std::nullopt, true, true},
        {"onboarding-guide", "/onboarding-guide", "Tarnwick Guide", 400, 250, std::nullopt, false, true},
    };
    return w;
}

WindowConfig fit_to_work_area(WindowConfig c, int area_w, int area_h) {
    constexpr int kMargin = 24;
    if (area_w <= 2 * kMargin || area_h <= 2 * kMargin) return c;
    const int max_w = area_w - 2 * kMargin, max_h = area_h - 2 * kMargin;
    c.width = std::min(c.width, max_w);
    c.height = std::min(c.height, max_h);
    if (c.min_size) c.min_size = std::make_pair(std::min(c.min_size->first, c.width), std::min(c.min_size->second, c.height));
    return c;
}

WindowConfig dashboard_for_work_area(WindowConfig c, int area_w, int area_h) {
    constexpr int kMargin = 24, kTallest = 1000;
    if (area_h > 2 * kMargin) c.height = std::max(c.height, std::min(area_h - 2 * kMargin, kTallest));
    return fit_to_work_area(std::move(c), area_w, area_h);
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

const std::vector<std::pair<std::string, std::string>>& window_routes() {
    static const std::vector<std::pair<std::string, std::string>> r = {
        {"onboarding", "/onboarding"},
        {"companion", "/companion"},
        {"companion-chat", "/companion-chat"},
        {"onboarding-guide", "/onboarding-guide"},
        {"aquarium", "/aquarium"},
        {"aquarium-window", "/aquarium-window"},
        {"caret", "/caret"},
        {"caret-edit", "/caret-edit"},
        {"caret-quib", "/caret-quib"},
        {"caret-tank", "/caret-tank"},
        {"login", "/login"},
        {"position-overlay", "/position-overlay"},
        {"settings", "/settings"},
    };
    return r;
}

Result<FrontendRoutes> parse_frontend_routes(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the front-end's route list is not a JSON object");
    auto pages = j.find("pages");
    auto windows = j.find("windows");
    if (pages == j.end() || !pages->is_array()) return fail("the front-end's route list has no pages");
    if (windows == j.end() || !windows->is_object()) return fail("the front-end's route list has no window table");
    FrontendRoutes out;
    for (const auto& p : *pages) {
        if (!p.is_string()) return fail("the front-end's route list holds a page that is not a route");
        out.pages.insert(p.get<std::string>());
    }
    for (const auto& [label, route] : windows->items()) {
        if (!route.is_string()) return fail("the front-end's window table holds a route that is not text");
        out.windows[label] = route.get<std::string>();
    }
    return out;
}

bool WindowPlan::has(std::string_view label) const {
    if (dashboard && dashboard->label == label) return true;
    for (const auto& w : at_start)
        if (w.label == label) return true;
    return false;
}

WindowPlan plan_windows(const FrontendRoutes& routes) {
    WindowPlan plan;
    for (const auto& w : configured_windows())
        if (routes.has_page(w.route)) plan.at_start.push_back(w);
    if (routes.has_page(login_window_config().route)) plan.at_start.push_back(login_window_config());
    if (routes.has_page(settings_window_config().route)) plan.dashboard = settings_window_config();
    return plan;
}

}  // namespace tarnwick::gui
