#include "gui/shell/tray_menu.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "testing/other_os_words.h"
#include "testing/scoped_env.h"

namespace tarnwick::gui {
namespace {

std::vector<std::string> ids(const std::vector<TrayItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id.empty() ? "-" : i.id);
    return out;
}

TrayMenuState signed_in_user() {
    TrayMenuState s;
    s.onboarding_complete = s.signin_beat = s.consent_beat = s.signed_in = true;
    return s;
}

TEST(TrayMenu, MenuFollowsTheUsersSituation) {
    using V = std::vector<std::string>;
    const V full{"open_aquarium", "settings", "-", "pause_30", "pause_60", "pause_inf", "-",
                 "dock_toggle", "-", "report_bug", "share_last_rewrite", "-", "quit"};
    struct Case {
        const char* what;
        TrayMenuState state;
        V want;
    };
    TrayMenuState fresh;
    TrayMenuState cinematic;
    cinematic.signin_beat = cinematic.consent_beat = cinematic.cinematic_on_stage = true;
    TrayMenuState cinematic_no_consent = cinematic;
    cinematic_no_consent.consent_beat = false;
    TrayMenuState replay = signed_in_user();
    replay.tutorial_active = true;
    TrayMenuState signed_out = signed_in_user();
    signed_out.signed_in = false;
    const Case cases[] = {
        {"fresh install", fresh, {"continue_onboarding", "-", "quit"}},
        {"cinematic after sign-in and consent", cinematic, {"continue_onboarding", "skip_onboarding", "-", "quit"}},
        {"cinematic before consent", cinematic_no_consent, {"continue_onboarding", "-", "quit"}},
        {"tutorial replay", replay, {"continue_onboarding", "skip_onboarding", "-", "quit"}},
        {"signed out", signed_out, {"sign_in", "-", "quit"}},
        {"signed in", signed_in_user(), full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(build_menu_items(c.state)), c.want);
    }
}

TEST(TrayMenu, ShareRunsOnceAtATimeAndAlwaysEndsWithAMessage) {
    using nlohmann::json;
    struct Case {
        const char* what;
        Result<json> outcome;
        std::string text;
    };
    const std::string saved = "Rewrite saved for sharing. We\u2019ll retry the upload automatically.";
    const Case cases[] = {
        {"sent", json{{"status", "sent"}}, "Rewrite shared. Thank you!"},
        {"queued", json{{"status", "queued"}}, saved},
        {"no status", json::object(), saved},
        {"not an object", json("sent"), saved},
        {"daemon down", fail("daemon unreachable: connection refused"),
         "Couldn\u2019t share your rewrite: daemon unreachable: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayShare share;
        ASSERT_TRUE(share.begin());
        EXPECT_FALSE(share.begin());  // a second click while it runs starts nothing
        EXPECT_TRUE(share.in_flight());
        EXPECT_EQ(share.finish(c.outcome), c.text);
        EXPECT_FALSE(share.in_flight());  // offered again
        EXPECT_TRUE(share.begin());
    }
}

TEST(TrayMenu, ThemeChangesCountOnlyWhenTheValueChanges) {
    ThemeFlag flag(false);
    EXPECT_FALSE(flag.changed(false));
    EXPECT_TRUE(flag.changed(true));
    EXPECT_FALSE(flag.changed(true));  // two dark events in a row: one rebuild
    EXPECT_TRUE(flag.changed(false));
    EXPECT_TRUE(theme_is_dark("Adwaita", true));
    EXPECT_TRUE(theme_is_dark("Breeze-Dark", false));
    EXPECT_FALSE(theme_is_dark("Adwaita", false));
}

TEST(TrayMenu, LabelsOfDockAndShareItems) {
    auto s = signed_in_user();
    auto items = build_menu_items(s);
    EXPECT_EQ(items[7].label, "Show in Window List");
    EXPECT_EQ(items[10], (TrayItem{"share_last_rewrite", "Share last inline rewrite", true}));
    EXPECT_EQ(items[0].label, "Open Aquarium");
    EXPECT_EQ(items[9].label, "Report a bug\u2026");
    s.dock_hidden = false;
    s.share_in_flight = true;
    items = build_menu_items(s);
    EXPECT_EQ(items[7].label, "Hide from Window List");
    EXPECT_EQ(items[10], (TrayItem{"share_last_rewrite", "Sharing rewrite\u2026", false}));
    EXPECT_EQ(build_menu_items(TrayMenuState{})[0].label, "Continue onboarding\u2026");
    // Sharing that cannot work is not offered.
    s.share_available = false;
    for (const auto& item : build_menu_items(s)) EXPECT_NE(item.id, "share_last_rewrite");
    s.share_available = true;
    // Every label of both states names this desktop's places only.
    for (bool hidden : {true, false}) {
        s.dock_hidden = hidden;
        for (const auto& item : build_menu_items(s))
            EXPECT_EQ(testing::other_os_words(item.label), std::vector<std::string>{}) << item.label;
    }
    EXPECT_EQ(testing::other_os_words("Hide Dock Icon"), std::vector<std::string>{"Dock Icon"});
    EXPECT_EQ(testing::other_os_words("Show in Taskbar"), std::vector<std::string>{"Taskbar"});
}

// While capture is paused the menu says so above the pause items, with the
// time a timed pause ends; a running capture has no such line.
TEST(TrayMenu, APausedCaptureIsSaidWithItsEnd) {
    auto s = signed_in_user();
    auto labels = [](const TrayMenuState& st) {
        std::vector<std::string> out;
        for (const auto& i : build_menu_items(st)) out.push_back(i.label);
        return out;
    };
    for (const auto& l : labels(s)) EXPECT_EQ(l.find("paused"), std::string::npos) << l;
    s.capture_paused = true;
    s.pause_ends = "14:30";
    auto items = build_menu_items(s);
    ASSERT_GT(items.size(), 4u);
    EXPECT_EQ(items[3], (TrayItem{"pause_state", "Capture paused until 14:30", false}));
    // Paused, the one thing to do is to resume; running, the one thing is to pause.
    EXPECT_EQ(ids(items), (std::vector<std::string>{"open_aquarium", "settings", "-", "pause_state", "resume", "-",
                                                   "dock_toggle", "-", "report_bug", "share_last_rewrite", "-",
                                                   "quit"}));
    s.capture_paused = false;
    for (const auto& i : build_menu_items(s)) EXPECT_NE(i.id, "resume");
    s.capture_paused = true;
    s.pause_ends.clear();
    EXPECT_EQ(build_menu_items(s)[3].label, "Capture paused until you resume");
    // The line is no item to pick.
    EXPECT_EQ(decide_tray_action(s, "pause_state", false).action, TrayAction::None);

    {
        testing::ScopedEnv tz;
        tz.set("TZ", "UTC");
        ::tzset();
        const std::int64_t now = 1'798'700'000;  // Thu 2026-12-31 06:53:20 UTC
        EXPECT_EQ(pause_end_text(now + 1800, now), "07:23");
        EXPECT_EQ(pause_end_text(now + 18 * 3600, now), "Fri 00:53");
        tz.set("TZ", "Europe/Stockholm");
        ::tzset();
        EXPECT_EQ(pause_end_text(now + 1800, now), "08:23");
    }
    ::tzset();
}

// Only windows that exist are offered: a window whose page is not built yet
// is never made, and its items neither show nor act.
TEST(TrayMenu, OffersOnlyWindowsThatExist) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        TrayMenuState state;
        V want;
    };
    auto only = [](TrayMenuState s, TrayWindows w) {
        s.windows = w;
        return s;
    };
    const TrayWindows settings_and_login{false, false, false, true, true};
    TrayMenuState fresh;
    TrayMenuState signed_out = signed_in_user();
    signed_out.signed_in = false;
    TrayMenuState fresh_signed_in;
    fresh_signed_in.signed_in = true;
    const Case cases[] = {
        {"signed in, only the dashboard and sign-in pages", only(signed_in_user(), settings_and_login),
         {"settings", "-", "pause_30", "pause_60", "pause_inf", "-", "dock_toggle", "-", "report_bug",
          "share_last_rewrite", "-", "quit"}},
        {"signed in, no windows at all", only(signed_in_user(), TrayWindows{false, false, false, false, false}),
         {"pause_30", "pause_60", "pause_inf", "-", "dock_toggle", "-", "share_last_rewrite", "-", "quit"}},
        {"fresh install without the onboarding window: the sign-in menu", only(fresh, settings_and_login),
         {"sign_in", "-", "quit"}},
        {"fresh install, signed in, no onboarding window: the full menu",
         only(fresh_signed_in, settings_and_login),
         {"settings", "-", "pause_30", "pause_60", "pause_inf", "-", "dock_toggle", "-", "report_bug",
          "share_last_rewrite", "-", "quit"}},
        {"signed out without the sign-in window", only(signed_out, TrayWindows{true, true, true, true, false}),
         {"quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(build_menu_items(c.state)), c.want);
    }

    // A stale item of a window that does not exist does nothing; the main
    // views bring forward the companion only when it exists.
    const auto s = only(signed_in_user(), settings_and_login);
    EXPECT_EQ(decide_tray_action(s, "open_aquarium", false), TrayDecision{});
    EXPECT_EQ(decide_tray_action(only(signed_in_user(), TrayWindows{true, true, true, false, true}), "settings", false),
              TrayDecision{});
    EXPECT_EQ(decide_tray_action(s, "settings", false), (TrayDecision{TrayAction::OpenDashboard, "", "", 0, false}));
    EXPECT_EQ(decide_tray_action(s, "report_bug", false),
              (TrayDecision{TrayAction::OpenDashboard, "", "bugreport", 0, false}));
    // Without the onboarding window a fresh install's picks act as in the full menu.
    EXPECT_EQ(decide_tray_action(only(fresh, settings_and_login), "quit", false),
              (TrayDecision{TrayAction::Quit, "tray", "", 0, false}));
    EXPECT_EQ(decide_tray_action(only(fresh, settings_and_login), "sign_in", true),
              (TrayDecision{TrayAction::SignedOutState}));
}

TEST(TrayMenu, PickedItemsInEachMode) {
    struct Case {
        const char* what;
        TrayMenuState state;
        const char* id;
        bool needs_sign_in;
        TrayDecision want;
    };
    auto replay = signed_in_user();
    replay.tutorial_active = true;
    TrayMenuState fresh;
    TrayMenuState before_signin;
    before_signin.cinematic_on_stage = true;
    before_signin.consent_beat = true;
    const Case cases[] = {
        {"quit, full", signed_in_user(), "quit", false, {TrayAction::Quit, "tray", "", 0, false}},
        {"quit during a replay", replay, "quit", false, {TrayAction::Quit, "tray_onboarding", "", 0, false}},
        {"pause during a replay raises onboarding", replay, "pause_30", false, {TrayAction::RaiseOnboarding}},
        {"skip during a replay", replay, "skip_onboarding", false, {TrayAction::SkipOnboarding}},
        {"skip before sign-in", before_signin, "skip_onboarding", false, {TrayAction::RaiseOnboarding}},
        {"unknown id while onboarding", fresh, "nonsense", false, {TrayAction::RaiseOnboarding}},
        {"dashboard", signed_in_user(), "settings", false, {TrayAction::OpenDashboard, "", "", 0, true}},
        {"dashboard without session", signed_in_user(), "settings", true, {TrayAction::SignedOutState}},
        {"bug report", signed_in_user(), "report_bug", false, {TrayAction::OpenDashboard, "", "bugreport", 0, true}},
        {"aquarium", signed_in_user(), "open_aquarium", false, {TrayAction::OpenChat, "", "", 0, true}},
        {"sign in with a session", signed_in_user(), "sign_in", false, {TrayAction::None, "", "", 0, true}},
        {"pause 30", signed_in_user(), "pause_30", false, {TrayAction::Pause, "", "", 1800}},
        {"pause 60", signed_in_user(), "pause_60", false, {TrayAction::Pause, "", "", 3600}},
        {"pause indefinitely", signed_in_user(), "pause_inf", false, {TrayAction::Pause, "", "", 0}},
        {"resume", signed_in_user(), "resume", false, {TrayAction::Resume}},
        {"dock", signed_in_user(), "dock_toggle", false, {TrayAction::ToggleDock}},
        {"share", signed_in_user(), "share_last_rewrite", false, {TrayAction::Share}},
        {"stale onboarding item", signed_in_user(), "continue_onboarding", false, {TrayAction::RefreshMenu}},
        {"unknown id, full", signed_in_user(), "Quit", false, {TrayAction::None}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide_tray_action(c.state, c.id, c.needs_sign_in), c.want);
    }
}

}  // namespace
}  // namespace tarnwick::gui
