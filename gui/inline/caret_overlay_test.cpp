#include "gui/inline/caret_overlay.h"

#include <gtest/gtest.h>

#include "base/log.h"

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
        // After the caret, on its line: the letters before it stay in view.
        {"caret centre", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{100, 200, 2, 20}, false}, kOneMonitor,
         std::nullopt, ScreenPoint{104, 188}},
        {"low field: vertically centred", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 40}, false},
         kOneMonitor, std::nullopt, ScreenPoint{89, 198}},
        {"tall field, caret not at the end", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 60}, false},
         kOneMonitor, std::nullopt, ScreenPoint{89, 193}},
        {"tall field, caret at the end", OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{100, 200, 300, 60}, true},
         kOneMonitor, std::nullopt, ScreenPoint{89, 222}},
        // No room after it at the screen's right edge: above the caret's line.
        {"right edge: above the line", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{1915, 500, 2, 20}, false},
         kOneMonitor, std::nullopt, ScreenPoint{1848, 454}},
        {"on no monitor: unclamped", OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{5000, 500, 0, 0}, false},
         kOneMonitor, std::nullopt, ScreenPoint{5002, 478}},
        {"pointer", std::nullopt, kOneMonitor, ScreenPoint{300, 300}, ScreenPoint{277, 278}},
        {"no pointer", std::nullopt, kOneMonitor, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_spot(c.anchor, c.monitors, 1, c.pointer).transform([](const OverlaySpot& s) { return s.at; }),
                  c.expected)
            << c.name;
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
    // How long a window call waits for its answer (a main thread that is
    // busy answers after the host's patience, two seconds).
    std::chrono::milliseconds late{0};
    bool exists(const std::string& l) override {
        std::this_thread::sleep_for(late);
        return std::find(made.begin(), made.end(), l) != made.end();
    }
    Result<void> show(const std::string& l, bool activate) override {
        log.push_back("show " + l + (activate ? " active" : ""));
        return {};
    }
    Result<void> hide(const std::string& l) override {
        std::this_thread::sleep_for(late);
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
    ScreenRect at{};
    Result<ScreenRect> frame(const std::string&) override { return at; }
    Result<int> scale_factor(const std::string&) override { return 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string&) override { return kOneMonitor[0]; }
    std::vector<MonitorInfo> monitors() override { return kOneMonitor; }
    std::optional<MonitorInfo> primary_monitor() override { return kOneMonitor[0]; }
    std::optional<MonitorInfo> monitor_at(ScreenPoint) override { return kOneMonitor[0]; }
    std::optional<ScreenPoint> pointer() override { return ScreenPoint{10, 10}; }
    std::optional<NativeWindow> foreground() override { return std::nullopt; }
    std::optional<NativeWindow> x11_window;
    std::optional<NativeWindow> native(const std::string&) override { return x11_window; }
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
    EXPECT_EQ(windows.log, (std::vector<std::string>{"move caret-0 104,188", "show caret-0"}));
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

// One overlay over the fake windows, with its sounds and events noted.
struct OverlayRig {
    FakeWindows windows;
    Workers workers{"overlay-test"};
    std::mutex mu;
    std::vector<std::string> cues;
    bool can_make = true;
    std::unique_ptr<CaretOverlay> overlay;
    explicit OverlayRig(std::chrono::milliseconds fade_time = std::chrono::milliseconds(1)) {
        OverlayDeps d;
        d.create_window = [this](const std::string& label) {
            if (can_make) windows.made.push_back(label);
            return can_make;
        };
        d.windows = [this]() -> WindowControl* { return &windows; };
        d.emit = [](const std::string&, const nlohmann::json&, const std::string&) {};
        d.cue_start = [this] {
            std::lock_guard l(mu);
            cues.push_back("start");
        };
        d.cue_finish = [this](bool delivered) {
            std::lock_guard l(mu);
            cues.push_back(delivered ? "finish delivered" : "finish");
        };
        d.workers = &workers;
        d.fade_time = fade_time;
        d.follow_period = 1ms;
        overlay = std::make_unique<CaretOverlay>(d);
    }
    ~OverlayRig() { workers.stop_and_join(); }
    std::vector<std::string> sounds() {
        std::lock_guard l(mu);
        return cues;
    }
};

// A pill fading out at the quit makes no window call after the stop (the
// window goes with the host): each would wait for the main thread, busy
// quitting, and the quit waits for the fade.
TEST(CaretOverlay, AFadeOutCutShortByTheQuitMakesNoWindowCall) {
    OverlayRig r(std::chrono::hours(1));
    r.overlay->show(1, std::nullopt, "Vadivazudir");
    r.windows.late = std::chrono::seconds(2);
    r.overlay->fade_out(1, false);
    for (int i = 0; i < 2000 && r.sounds().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(r.sounds(), (std::vector<std::string>{"start", "finish"}));  // the fade has begun
    const auto log_before = r.windows.log.size();
    const auto t0 = std::chrono::steady_clock::now();
    r.workers.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(r.windows.log.size(), log_before) << r.windows.log.back();
}

TEST(CaretOverlay, TheCaretSoundsStartAtAShowAndFinishOnceAtItsFadeOut) {
    OverlayRig r;
    r.overlay->show(1, std::nullopt, "Vadivazudir");
    EXPECT_EQ(r.sounds(), std::vector<std::string>{"start"});
    r.overlay->fade_out(1, true);
    r.overlay->fade_out(1, true);
    for (int i = 0; i < 2000 && r.overlay->label_for_session(1); ++i) std::this_thread::sleep_for(1ms);
    r.workers.stop_and_join();
    EXPECT_EQ(r.sounds(), (std::vector<std::string>{"start", "finish delivered"}));

    OverlayRig broken;
    broken.can_make = false;
    broken.overlay->show(1, std::nullopt, "Vadivazudir");
    EXPECT_EQ(broken.sounds(), (std::vector<std::string>{"start", "finish"}));
    EXPECT_FALSE(broken.overlay->label_for_session(1));
}

// The pill follows the held field: a move of more than half a pixel or a
// change of visibility moves it; the loop ends when the field is gone.
// Each placement says where the pill went and from what (the caret point,
// the scale, whether a monitor held the point), and, once the window has an
// X window, where the window stands after the show.
TEST(CaretOverlay, EachPlacementIsLoggedWithWhatItWasWorkedOutFrom) {
    log::Options o;
    o.console = false;
    o.filter = "info,tarnwick_lib::inline=debug";
    ASSERT_TRUE(log::init(o));
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::debug, [&](log::Level l, std::string_view target,
                                                                    std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::inline" && l == log::Level::debug) lines.emplace_back(m);
    });
    std::vector<std::string> shows;
    const auto shows_id = log::add_event_observer(log::Level::info, [&](log::Level l, std::string_view target,
                                                                         std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::inline" && l == log::Level::info) shows.emplace_back(m);
    });
    OverlayRig r;
    r.overlay->show(1, OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{100.5, 200, 3, 20}, false}, "Vadivazudir");
    r.overlay->show(2, OverlayAnchor{OverlayAnchor::Kind::Field, FieldRect{50, 150, 400, 30}, true}, "Vadivazudir");
    log::remove_event_observer(shows_id);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(shows, (std::vector<std::string>{
                             "caret overlay: show session=1 label=caret-0 is_new=true anchor=Caret(ScreenRect { x: "
                             "100.5, y: 200, w: 3, h: 20 })",
                             "caret overlay: show session=2 label=caret-1 is_new=true anchor=Field { rect: ScreenRect { "
                             "x: 50, y: 150, w: 400, h: 30 }, caret_at_end: true }"}));
    }
    r.windows.x11_window = 0x4a00012;
    r.windows.at = ScreenRect{79, 188, 64, 44};
    r.overlay->move_to_caret(1, OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{5000, 500, 0, 0}, false}, true);
    r.overlay->move_to_caret(1, std::nullopt, true);
    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "caret overlay: positioning caret-0 at (106,188) phys (caret point (102,210), scale 1.00, "
                         "monitor true)",
                         "caret overlay: positioning caret-1 at (39,143) phys (caret point (62,165), scale 1.00, "
                         "monitor true)",
                         "caret overlay: positioning caret-0 at (5002,478) phys (caret point (5000,500), scale 1.00, "
                         "monitor false)",
                         "caret overlay: post-show caret-0: x11_window=0x4a00012 rect=(79,188,64,44)",
                         "caret overlay: positioning caret-0 at (8,8) phys (caret point (10,10), scale 1.00, "
                         "monitor true)",
                         "caret overlay: post-show caret-0: x11_window=0x4a00012 rect=(79,188,64,44)"}));
}

TEST(CaretOverlay, FollowsTheHeldFieldUntilItIsGone) {
    OverlayRig r;
    r.overlay->show(1, OverlayAnchor{OverlayAnchor::Kind::Caret, FieldRect{100, 200, 2, 20}, false}, "Vadivazudir");
    r.windows.log.clear();
    using Frame = client::ClientResult<client::TargetFrame>;
    const auto caret = [](double x, double y, bool visible = true) {
        client::TargetFrame f;
        f.alive = true;
        f.visible = visible;
        f.caret_rect = FieldRect{x, y, 2, 20};
        f.elem_rect = FieldRect{50, 150, 400, 200};
        return Frame(f);
    };
    client::TargetFrame field_only;
    field_only.alive = field_only.visible = true;
    field_only.elem_rect = FieldRect{50, 150, 400, 30};
    client::TargetFrame gone;
    gone.caret_rect = FieldRect{1, 1, 2, 20};
    const std::vector<Frame> frames{
        std::unexpected(client::ClientError::plain("daemon busy")),
        std::unexpected(client::ClientError::plain("daemon busy")),
        caret(100, 200),        // first answer: placed
        caret(100.4, 200.4),    // less than half a pixel: stays
        caret(100.4, 300.6),    // scrolled: follows
        Frame(field_only),      // no caret any more: into the field
        caret(100, 300, false), // scrolled out of sight: hidden
        caret(100, 300, false), // still out of sight: nothing more
        caret(100, 300),        // back: shown again
        Frame(gone),            // the field is gone: the loop ends
        caret(0, 0),
    };
    std::size_t asked = 0;
    r.overlay->follow(1, 77, [&](std::uint64_t target) -> Frame {
        EXPECT_EQ(target, 77u);
        return frames.at(asked++);
    }, std::stop_token{});
    EXPECT_EQ(asked, 10u);
    EXPECT_EQ(r.windows.log, (std::vector<std::string>{"move caret-0 104,188", "show caret-0", "move caret-0 104,289",
                                                        "show caret-0", "move caret-0 39,143", "show caret-0",
                                                        "hide caret-0", "move caret-0 104,288", "show caret-0"}));

    // Three failed looks in a row end the loop; so does a pill that fades.
    asked = 0;
    r.overlay->follow(1, 77, [&](std::uint64_t) -> Frame {
        ++asked;
        return std::unexpected(client::ClientError::plain("daemon down"));
    }, std::stop_token{});
    EXPECT_EQ(asked, 3u);
    r.overlay->fade_out(1, false);
    for (int i = 0; i < 2000 && r.overlay->label_for_session(1); ++i) std::this_thread::sleep_for(1ms);
    asked = 0;
    r.overlay->follow(1, 77, [&](std::uint64_t) -> Frame {
        ++asked;
        return caret(1, 1);
    }, std::stop_token{});
    EXPECT_EQ(asked, 0u);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
