// The window table against the front-end this program embeds: both sides name
// the same windows and routes, and no window is made whose route has no page
// (it would show the error page); the tray offers only windows that are made.
#include <gtest/gtest.h>

#include <map>

#include "gui/assets/asset_table.h"
#include "gui/shell/app_info.h"
#include "gui/shell/tray_menu.h"

namespace tarnwick::gui {
namespace {

FrontendRoutes embedded_routes() {
    auto text = embedded_assets().get("/_app/routes.json");
    if (!text) {
        ADD_FAILURE() << "the embedded front-end carries no _app/routes.json";
        return {};
    }
    auto r = parse_frontend_routes(*text);
    if (!r) {
        ADD_FAILURE() << r.error().to_string();
        return {};
    }
    return *r;
}

std::vector<WindowConfig> every_window_config() {
    auto all = configured_windows();
    all.push_back(login_window_config());
    all.push_back(settings_window_config());
    return all;
}

TEST(WindowTable, ProgramAndFrontEndNameTheSameWindowsAndRoutes) {
    const auto routes = embedded_routes();
    std::map<std::string, std::string> ours(window_routes().begin(), window_routes().end());
    EXPECT_EQ(ours.size(), window_routes().size()) << "a label is listed twice";
    EXPECT_EQ(routes.windows, ours);
    for (const auto& w : every_window_config()) {
        ASSERT_TRUE(ours.count(w.label)) << w.label;
        EXPECT_EQ(ours[w.label], w.route) << w.label;
    }
}

TEST(WindowTable, EveryWindowMadeHasItsPageAndEveryPagedWindowIsMade) {
    const auto routes = embedded_routes();
    ASSERT_FALSE(routes.pages.empty());
    const auto plan = plan_windows(routes);
    auto made = plan.at_start;
    if (plan.dashboard) made.push_back(*plan.dashboard);
    for (const auto& w : made) EXPECT_TRUE(routes.has_page(w.route)) << w.label << " would show the error page";
    for (const auto& w : every_window_config())
        EXPECT_EQ(plan.has(w.label), routes.has_page(w.route)) << w.label;
    // The dashboard and the sign-in window are built; the tray leads to them.
    EXPECT_TRUE(plan.dashboard);
    EXPECT_TRUE(plan.has("login"));

    // Every item the tray offers in any situation leads to a window that is made.
    const auto windows = tray_windows(plan);
    const std::map<std::string, std::string> item_window = {
        {"continue_onboarding", "onboarding"}, {"skip_onboarding", "onboarding"}, {"open_aquarium", "companion-chat"},
        {"settings", "settings"},              {"report_bug", "settings"},        {"sign_in", "login"},
    };
    for (int bits = 0; bits < 8; ++bits) {
        TrayMenuState s;
        s.windows = windows;
        s.onboarding_complete = bits & 1;
        s.signed_in = bits & 2;
        s.tutorial_active = bits & 4;
        s.signin_beat = s.consent_beat = s.cinematic_on_stage = true;
        for (const auto& item : build_menu_items(s)) {
            auto it = item_window.find(item.id);
            if (it == item_window.end()) continue;
            EXPECT_TRUE(plan.has(it->second)) << item.id << " offered without its window";
        }
    }
}

TEST(WindowTable, PlanFollowsThePagesOfTheBuild) {
    struct Case {
        const char* what;
        std::set<std::string> pages;
        std::vector<std::string> at_start;
        bool dashboard;
    };
    const Case cases[] = {
        {"no front-end", {}, {}, false},
        {"dashboard and sign-in only", {"/", "/settings", "/login"}, {"login"}, true},
        {"the companion pages arrive", {"/companion", "/companion-chat", "/settings", "/login"},
         {"companion", "companion-chat", "login"}, true},
        {"every page",
         {"/onboarding", "/companion", "/companion-chat", "/onboarding-guide", "/settings", "/login"},
         {"onboarding", "companion", "companion-chat", "onboarding-guide", "login"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrontendRoutes r;
        r.pages = c.pages;
        const auto plan = plan_windows(r);
        std::vector<std::string> labels;
        for (const auto& w : plan.at_start) labels.push_back(w.label);
        EXPECT_EQ(labels, c.at_start);
        EXPECT_EQ(plan.dashboard.has_value(), c.dashboard);
    }
}

TEST(WindowTable, RouteListThatIsNotTheBuildsIsRefused) {
    const char* bad[] = {
        "",
        "[]",
        "{\"windows\": {}}",
        "{\"pages\": {}, \"windows\": {}}",
        "{\"pages\": [\"/a\", 3], \"windows\": {}}",
        "{\"pages\": [], \"windows\": []}",
        "{\"pages\": [], \"windows\": {\"a\": 1}}",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_frontend_routes(text)) << text;
    auto ok = parse_frontend_routes(R"({"pages": ["/settings"], "windows": {"settings": "/settings"}})");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->has_page("/settings"));
    EXPECT_FALSE(ok->has_page("/companion"));
    EXPECT_EQ(ok->windows.at("settings"), "/settings");
}

TEST(WindowTable, TheDashboardFitsASmallOrScaledScreen) {
    const auto& d = settings_window_config();
    // A 1280 x 1024 screen at twice the scale is 640 x 512 logical pixels.
    auto small = fit_to_work_area(d, 640, 512);
    EXPECT_EQ(std::pair(small.width, small.height), std::pair(592, 464));
    EXPECT_EQ(small.min_size, std::make_optional(std::pair(592, 464)));
    // A screen it fits on leaves it as it is.
    auto big = fit_to_work_area(d, 1920, 1080);
    EXPECT_EQ(std::pair(big.width, big.height), std::pair(d.width, d.height));
    EXPECT_EQ(big.min_size, d.min_size);
    // No usable area: unchanged.
    EXPECT_EQ(fit_to_work_area(d, 0, 0).width, d.width);
}

// The dashboard takes the height a screen gives it, so that its sidebar's
// pages are in view, and still fits a small one.
TEST(WindowTable, TheDashboardIsSizedToTheWorkArea) {
    const auto& d = settings_window_config();
    struct Case {
        int area_w, area_h, want_w, want_h;
    };
    for (const auto& c : std::initializer_list<Case>{
             {1920, 1050, d.width, 1000},  // 1080p with a panel: as tall as it may be
             {2560, 1400, d.width, 1000},  // taller still: no taller
             {1366, 740, d.width, 692},    // a laptop screen: the work area less its margins
             {1280, 692, d.width, 644},    // 1280 x 720 with a panel
             {1024, 740, 976, 692},        // narrower than the dashboard
             {640, 512, 592, 464},         // 1280 x 1024 at twice the scale
         }) {
        SCOPED_TRACE(std::to_string(c.area_w) + "x" + std::to_string(c.area_h));
        const auto sized = dashboard_for_work_area(d, c.area_w, c.area_h);
        EXPECT_EQ(std::pair(sized.width, sized.height), std::pair(c.want_w, c.want_h));
        EXPECT_LE(sized.min_size->second, sized.height);
    }
    EXPECT_EQ(dashboard_for_work_area(d, 0, 0).height, d.height);
}

}  // namespace
}  // namespace tarnwick::gui
