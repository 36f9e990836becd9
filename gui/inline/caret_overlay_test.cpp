#include "gui/inline/caret_overlay.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

using client::FieldRect;
using client::OverlayAnchor;
using namespace std::chrono_literals;

const std::vector<MonitorInfo> kOneMonitor{{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};

TEST(OverlayPosition, CaretFieldAndClamping) {
    struct Case {
        const char* name;
        CaretAnchor anchor;
        std::vector<MonitorInfo> monitors;
        std::optional<ScreenPoint> pointer;
        std::optional<ScreenPoint> expected;
    } cases[] = {
        {"caret centre", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{100, 200, 2, 20}, false}, kOneMonitor,
         std::nullopt, ScreenPoint{78, 188}},
        {"low field: vertically centred", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 40}, false},
         kOneMonitor, std::nullopt, ScreenPoint{89, 198}},
        {"tall field, caret not at the end", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 60}, false},
         kOneMonitor, std::nullopt, ScreenPoint{89, 193}},
        {"tall field, caret at the end", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 60}, true},
         kOneMonitor, std::nullopt, ScreenPoint{89, 222}},
        {"right edge is clamped", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{1915, 500, 2, 20}, false},
         kOneMonitor, std::nullopt, ScreenPoint{1848, 488}},
        {"on no monitor: unclamped", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{5000, 500, 0, 0}, false},
         kOneMonitor, std::nullopt, ScreenPoint{4977, 478}},
        {"pointer", std::nullopt, kOneMonitor, ScreenPoint{300, 300}, ScreenPoint{277, 278}},
        {"no pointer", std::nullopt, kOneMonitor, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(overlay_position(c.anchor, c.monitors, 1, c.pointer), c.expected) << c.name;
}

TEST(OverlayStatus, TrimsCapitalisesAndDropsLoading) {
    EXPECT_EQ(overlay_status("\xE2\x80\xA6  searching memory  "), "Searching memory");
    EXPECT_EQ(overlay_status("Thinking"), "Thinking");
    EXPECT_EQ(overlay_status("\xE2\x80\xA6 loading"), std::nullopt);
    EXPECT_EQ(overlay_status("   "), std::nullopt);
    EXPECT_EQ(overlay_status("\xC3\xA9" "crit"), "\xC3\x89" "crit");
}

// The host's windows as far as the overlay uses them.
struct FakeWindows : WindowControl {
    std::vector<std::string> log;
    std::vector<std::string> made;
    bool exists(const std::string& l) override { return std::find(made.begin(), made.end(), l) != made.end(); }
    Result<void> show(const std::string& l, bool activate) override {
        log.push_back("show " + l + (activate ? " active" : ""));
        return {};
    }
    Result<void> hide(const std::string& l) override {
        log.push_back("hide " + l);
        return {};
    }
    Result<void> set_keep_above(const std::string&, bool) override { return {}; }
    Result<void> raise(const std::string&) override { return {}; }
    Result<void> set_skip_taskbar(const std::string&, bool) override { return {}; }
    Result<void> set_focusable(const std::string&, bool) override { return {}; }
    Result<void> set_ignore_pointer(const std::string&, bool) override { return {}; }
    Result<void> set_hit_rects(const std::string&, const std::optional<std::vector<ScreenRect>>&) override { return {}; }
    Result<void> set_position(const std::string& l, ScreenPoint p, Units) override {
        log.push_back("move " + l + " " + std::to_string(p.x) + "," + std::to_string(p.y));
        return {};
    }
    Result<void> set_size(const std::string&, int, int, Units) override { return {}; }
    Result<void> set_frame(const std::string&, ScreenRect) override { return {}; }
    Result<ScreenRect> frame(const std::string&) override { return ScreenRect{}; }
    Result<int> scale_factor(const std::string&) override { return 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string&) override { return kOneMonitor[0]; }
    std::vector<MonitorInfo> monitors() override { return kOneMonitor; }
    std::optional<MonitorInfo> primary_monitor() override { return kOneMonitor[0]; }
    std::optional<MonitorInfo> monitor_at(ScreenPoint) override { return kOneMonitor[0]; }
    std::optional<ScreenPoint> pointer() override { return ScreenPoint{10, 10}; }
    std::optional<NativeWindow> foreground() override { return std::nullopt; }
    std::optional<NativeWindow> native(const std::string&) override { return std::nullopt; }
    bool is_own_window(NativeWindow) override { return false; }
    bool force_foreground(NativeWindow) override { return false; }
    Result<void> take_keyboard_focus(const std::string&) override { return {}; }
};

TEST(CaretOverlay, ShowReadyCancelAndReuse) {
    FakeWindows windows;
    Workers workers("overlay-test");
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::uint64_t> cancelled;
    OverlayDeps d;
    d.create_window = [&](const std::string& label) {
        windows.made.push_back(label);
        return true;
    };
    d.windows = [&]() -> WindowControl* { return &windows; };
    d.emit = [&](const std::string& e, const nlohmann::json& p, const std::string& label) {
        std::lock_guard l(mu);
        events.emplace_back(e + " " + label, p);
    };
    d.cancel_session = [&](std::uint64_t s) { cancelled.push_back(s); };
    d.workers = &workers;
    d.fade_time = 1ms;
    CaretOverlay overlay(d);
    overlay.prewarm();
    ASSERT_EQ(windows.made, std::vector<std::string>{"caret-0"});

    // The prewarmed window is reused; its init waits for the page.
    overlay.show(1, OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{100, 200, 2, 20}, false}, "Vadivazudir");
    EXPECT_EQ(windows.made.size(), 1u);
    EXPECT_EQ(windows.log, (std::vector<std::string>{"move caret-0 78,188", "show caret-0"}));
    EXPECT_TRUE(events.empty());
    overlay.mark_ready("caret-0");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "tarnwick:caret-init caret-0");
    EXPECT_EQ(events[0].second["session_id"], 1);

    // A click cancels the session and fades the pill out, then the window is
    // hidden and free for the next session.
    overlay.cancel(1);
    EXPECT_EQ(cancelled, std::vector<std::uint64_t>{1});
    for (int i = 0; i < 2000 && overlay.label_for_session(1); ++i) std::this_thread::sleep_for(1ms);
    workers.stop_and_join();
    EXPECT_FALSE(overlay.label_for_session(1));
    EXPECT_EQ(windows.log.back(), "hide caret-0");
    {
        std::lock_guard l(mu);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].first, "tarnwick:caret-fadeout caret-0");
        EXPECT_EQ(events[1].second["delivered"], false);
    }
    overlay.show(2, std::nullopt, "Vadivazudir");
    EXPECT_EQ(windows.made.size(), 1u);
    EXPECT_EQ(overlay.label_for_session(2), "caret-0");
    std::lock_guard l(mu);
    EXPECT_EQ(events.back().first, "tarnwick:caret-init caret-0");  // the page is ready now
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
