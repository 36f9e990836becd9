#include "gui/edit_mode/edit_mode.h"
#include "gui/edit_mode/commands.h"

#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <thread>

#include "gui/commands/args.h"
#include "testing/eventually.h"


namespace tarnwick::gui::edit_mode {
namespace {

using namespace std::chrono_literals;
using client::FieldRect;
using client::OverlayAnchor;

const ScreenRect kWork{0, 0, 1920, 1040};

// Polls until `p` holds, at most `patience`.
template <class P>
bool eventually(P p, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(EditPad, PlacedAtTheCaretsLineElseBelowTheFieldAboveItOrInsideItsTop) {
    const OverlayAnchor caret{OverlayAnchor::Kind::Caret, {400, 500, 2, 20}, false};
    const OverlayAnchor field_end{OverlayAnchor::Kind::Field, {}, true};
    struct Case {
        const char* name;
        std::optional<FieldRect> field;
        std::optional<OverlayAnchor> anchor;
        std::optional<ScreenPoint> pointer;
        ScreenRect work;
        double scale;
        PadPlacement expected;
    } cases[] = {
        {"below", FieldRect{300, 200, 400, 30}, field_end, {}, kWork, 1, {{300, 238}, false}},
        // 60 px between the field's bottom and the work area's: room below.
        {"60 px to the bottom: below", FieldRect{300, 950, 400, 30}, field_end, {}, kWork, 1, {{300, 988}, false}},
        {"59 px to the bottom: above", FieldRect{300, 951, 400, 30}, field_end, {}, kWork, 1, {{300, 899}, true}},
        {"kept inside on the right", FieldRect{1800, 200, 100, 30}, field_end, {}, kWork, 1, {{1572, 238}, false}},
        {"kept inside on the left", FieldRect{-50, 200, 100, 30}, field_end, {}, kWork, 1, {{8, 238}, false}},
        {"scale 2", FieldRect{300, 200, 400, 30}, field_end, {}, kWork, 2, {{300, 246}, false}},
        // A field as tall as the screen: below its caret when there is one,
        // else inside its top.
        {"tall field, caret", FieldRect{300, 0, 400, 1040}, caret, {}, kWork, 1, {{300, 528}, false}},
        {"tall field, no caret", FieldRect{300, 0, 400, 1040}, field_end, {}, kWork, 1, {{300, 16}, false}},
        // A field with room below it still has the pad at its caret's line.
        {"room below the field, caret", FieldRect{300, 200, 400, 600}, OverlayAnchor{OverlayAnchor::Kind::Caret, {400, 250, 2, 20}, false},
         {}, kWork, 1, {{300, 278}, false}},
        // A caret line too low for the pad under it: over the line.
        {"caret on the last line", FieldRect{300, 600, 400, 420}, OverlayAnchor{OverlayAnchor::Kind::Caret, {400, 1000, 2, 20}, false},
         {}, kWork, 1, {{300, 948}, true}},
        {"tall field lower down", FieldRect{300, 40, 400, 1000}, field_end, {}, kWork, 1, {{300, 48}, false}},
        {"no field: beside the pointer", std::nullopt, std::nullopt, ScreenPoint{500, 600}, kWork, 1, {{516, 616}, false}},
        {"no field, no pointer", std::nullopt, std::nullopt, std::nullopt, ScreenRect{100, 50, 1800, 1000}, 1.5,
         {{136, 86}, false}},
    };
    for (const auto& c : cases) {
        const auto got = place_pad(c.field, c.anchor, c.pointer, c.work, c.scale);
        EXPECT_EQ(got.at, c.expected.at) << c.name;
        EXPECT_EQ(got.grows_up, c.expected.grows_up) << c.name;
    }
}

TEST(EditPad, GrowsForItsContentWithinLimitsAndItsMonitor) {
    struct Case {
        const char* name;
        ScreenRect pad;
        double logical, scale;
        bool up;
        std::optional<ScreenRect> work;
        std::optional<ScreenRect> expected;
    } cases[] = {
        {"grows down", {300, 200, 340, 44}, 100, 1, false, kWork, ScreenRect{300, 200, 340, 100}},
        {"grows up, bottom fixed", {300, 899, 340, 44}, 100, 1, true, kWork, ScreenRect{300, 843, 340, 100}},
        {"at most 320 logical", {300, 200, 510, 66}, 500, 1.5, false, kWork, ScreenRect{300, 200, 510, 480}},
        {"at least 44 logical", {300, 200, 340, 100}, 10, 1, false, kWork, ScreenRect{300, 200, 340, 44}},
        {"within a pixel: nothing", {300, 200, 340, 100}, 100.6, 1, false, kWork, std::nullopt},
        {"moves up to stay inside", {300, 900, 340, 44}, 300, 1, false, kWork, ScreenRect{300, 732, 340, 300}},
        {"upwards stops at the top", {300, 20, 340, 44}, 300, 1, true, kWork, ScreenRect{300, 8, 340, 300}},
        {"no monitor: no fit", {300, 900, 340, 44}, 300, 1, false, std::nullopt, ScreenRect{300, 900, 340, 300}},
        {"an empty window: nothing", {300, 900, 0, 0}, 300, 1, false, kWork, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(grown_pad_frame(c.pad, c.logical, c.scale, c.up, c.work), c.expected) << c.name;
}

TEST(EditMode, ThePagesCloseReasonsAreKnownOrWebview) {
    for (const char* r : {"esc", "blur", "timeout", "quib_click", "option_tap", "empty_enter"}) EXPECT_EQ(page_close_reason(r), r);
    for (const char* r : {"", "escape", "ESC", "hold_reopen", "signed_out"}) EXPECT_EQ(page_close_reason(r), "webview") << r;
}

// One monitor, the pad window and another program's window 900.
struct FakeWindows : WindowControl {
    std::mutex m;
    bool pad_exists = false, pad_shown = false;
    bool tank_exists = false, tank_shown = false, tank_ignores_pointer = false;
    ScreenRect pad{0, 0, 340, 44}, tank{0, 0, 96, 44};
    std::vector<std::string> log;
    std::vector<NativeWindow> foregrounded;
    std::optional<NativeWindow> front = 900;
    MonitorInfo mon{"", {0, 0, 1920, 1080}, kWork, 1};
    void note(std::string s) {
        std::lock_guard l(m);
        log.push_back(std::move(s));
    }
    bool exists(const std::string& l) override {
        std::lock_guard g(m);
        return (l == kPadLabel && pad_exists) || (l == kTankLabel && tank_exists);
    }
    Result<void> show(const std::string& l, bool) override {
        note("show " + l);
        std::lock_guard g(m);
        (l == kTankLabel ? tank_shown : pad_shown) = true;
        return {};
    }
    Result<void> hide(const std::string& l) override {
        note("hide " + l);
        std::lock_guard g(m);
        (l == kTankLabel ? tank_shown : pad_shown) = false;
        return {};
    }
    Result<void> set_keep_above(const std::string&, bool) override { return {}; }
    Result<void> raise(const std::string&) override { return {}; }
    Result<void> set_skip_taskbar(const std::string&, bool) override { return {}; }
    Result<void> set_focusable(const std::string&, bool) override { return {}; }
    Result<void> set_ignore_pointer(const std::string& l, bool ignore) override {
        std::lock_guard g(m);
        if (l == kTankLabel) tank_ignores_pointer = ignore;
        return {};
    }
    Result<void> set_hit_rects(const std::string&, const std::optional<std::vector<ScreenRect>>&) override { return {}; }
    ScreenRect& rect_of(const std::string& l) { return l == kTankLabel ? tank : pad; }
    Result<void> set_position(const std::string& l, ScreenPoint at, Units) override {
        std::lock_guard g(m);
        rect_of(l).x = at.x;
        rect_of(l).y = at.y;
        return {};
    }
    Result<void> set_size(const std::string& l, int w, int h, Units) override {
        std::lock_guard g(m);
        rect_of(l).width = w;
        rect_of(l).height = h;
        return {};
    }
    Result<void> set_frame(const std::string& l, ScreenRect f) override {
        std::lock_guard g(m);
        rect_of(l) = f;
        return {};
    }
    Result<ScreenRect> frame(const std::string& l) override {
        std::lock_guard g(m);
        return rect_of(l);
    }
    Result<int> scale_factor(const std::string&) override { return 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string&) override { return std::optional(mon); }
    std::vector<MonitorInfo> monitors() override { return {mon}; }
    std::optional<MonitorInfo> primary_monitor() override { return mon; }
    std::optional<MonitorInfo> monitor_at(ScreenPoint p) override {
        if (mon.bounds.contains(p)) return mon;
        return std::nullopt;
    }
    std::optional<ScreenPoint> pointer() override { return std::nullopt; }
    std::optional<NativeWindow> foreground() override { return front; }
    std::optional<NativeWindow> native(const std::string&) override { return std::nullopt; }
    bool is_own_window(NativeWindow) override { return false; }
    bool force_foreground(NativeWindow w) override {
        std::lock_guard g(m);
        foregrounded.push_back(w);
        return true;
    }
    Result<void> take_keyboard_focus(const std::string& l) override {
        note("focus " + l);
        return {};
    }
    ScreenRect pad_frame() {
        std::lock_guard g(m);
        return pad;
    }
    ScreenRect tank_frame() {
        std::lock_guard g(m);
        return tank;
    }
    std::vector<NativeWindow> fg() {
        std::lock_guard g(m);
        return foregrounded;
    }
    std::vector<std::string> calls() {
        std::lock_guard g(m);
        return log;
    }
};

// The daemon, the rewrite and the program around one edit pad. The rewrite
// of a run waits at a gate the test opens, so that a close can come while
// it runs.
struct Rig {
    Workers workers{"edit-test"};
    FakeWindows windows;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events, notices, analytics;
    std::vector<inline_rewrite::EditRequest> runs;
    std::vector<std::uint64_t> released;
    std::vector<std::int32_t> cancelled;
    std::vector<std::string> cues;
    std::vector<std::string> reads_app{"gedit"};  // the app of each read, the last one repeated
    std::size_t reads = 0, focus_reads = 0;
    bool daemon_up = true;
    std::int32_t focused = 77;
    std::string role = "TextArea";
    std::vector<FieldRect> frames;  // what the held field reports, pass by pass
    std::size_t frame_reads = 0;
    bool target_alive = true;
    bool hold_runs = false, gate_open = false;
    std::atomic<bool> keys_unseen{false};  // a session without key state (Wayland)
    EditOutcome outcome;
    std::unique_ptr<EditMode> edit;

    Rig() {
        EditDeps d;
        d.windows = [this]() -> WindowControl* { return &windows; };
        d.create_window = [this] {
            std::lock_guard l(windows.m);
            windows.pad_exists = true;
            return true;
        };
        d.create_tank_window = [this] {
            std::lock_guard l(windows.m);
            windows.tank_exists = true;
            return true;
        };
        d.window_visible = [this](const std::string& label) {
            std::lock_guard l(windows.m);
            return label == kTankLabel ? windows.tank_shown : windows.pad_shown;
        };
        d.emit = [this](const std::string& label, const std::string& e, const nlohmann::json& p) {
            std::lock_guard l(m);
            events.push_back(label + " " + e + " " + p.dump());
        };
        d.emit_behind_keys = [this](const std::string& label, const std::string& e, const nlohmann::json& p) {
            std::lock_guard l(m);
            events.push_back("behind keys: " + label + " " + e + " " + p.dump());
        };
        d.read_field = [this]() -> client::ClientResult<client::InlineRead> {
            std::lock_guard l(m);
            client::InlineRead r;
            r.field.app = reads_app[std::min(reads, reads_app.size() - 1)];
            ++reads;
            r.field.role = role;
            r.field.pid = 77;
            r.field.frontmost_pid = 77;
            r.field.value = "Hello there, wörld";
            r.field.selected_text = "there";
            r.target_id = 5000 + reads;
            r.elem_rect = FieldRect{300, 200, 400, 30};
            return r;
        };
        d.release_target = [this](std::uint64_t t) {
            std::lock_guard l(m);
            released.push_back(t);
        };
        d.read_focus = [this]() -> client::ClientResult<client::FocusedField> {
            std::lock_guard l(m);
            ++focus_reads;
            client::FocusedField f;
            f.app = "gedit";
            f.pid = focused;
            return f;
        };
        d.target_frame = [this](std::uint64_t) -> client::ClientResult<client::TargetFrame> {
            std::lock_guard l(m);
            client::TargetFrame f;
            f.alive = target_alive;
            if (!frames.empty()) f.elem_rect = frames[std::min(frame_reads++, frames.size() - 1)];
            return f;
        };
        d.daemon_reachable = [this] {
            std::lock_guard l(m);
            return daemon_up;
        };
        d.cancel_by_pid = [this](std::int32_t pid) {
            std::lock_guard l(m);
            cancelled.push_back(pid);
            cv.notify_all();
            return true;
        };
        d.pad_counts = [](const client::InlineRead&) { return std::pair<int, int>{3, 9}; };
        d.run_edit = [this](const inline_rewrite::EditRequest& r) {
            std::unique_lock l(m);
            runs.push_back(r);
            if (hold_runs) {
                const auto before = cancelled.size();
                (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return gate_open || cancelled.size() > before; });
                if (cancelled.size() > before) return EditOutcome{true, std::nullopt};
            }
            return outcome;
        };
        d.cue_start = [this] {
            std::lock_guard l(m);
            cues.push_back("start");
        };
        d.cue_finish = [this](bool delivered) {
            std::lock_guard l(m);
            cues.push_back(delivered ? "finish delivered" : "finish");
        };
        d.notify = [this](const std::string& t) {
            std::lock_guard l(m);
            notices.push_back(t);
        };
        d.analytics = [this](const std::string& n, const nlohmann::json& p) {
            std::lock_guard l(m);
            analytics.push_back(n + " " + p.dump());
        };
        d.workers = &workers;
        d.own_pid = 4242;
        d.timings.focus_probes.fill(1ms);
        d.timings.own_window_retry = 1ms;
        d.timings.after_run = 1ms;
        d.timings.follow_pass = 1ms;
        d.timings.hide_after_close = 150ms;
        d.keys_unseen = [this] { return keys_unseen.load(); };
        edit = std::make_unique<EditMode>(std::move(d));
    }
    ~Rig() {
        {
            std::lock_guard l(m);
            gate_open = true;
        }
        cv.notify_all();
        workers.stop_and_join();
    }
    // Opens the pad and waits until it took the keyboard.
    bool opened() {
        const auto focused_pad = [&] {
            const auto c = windows.calls();
            return std::count(c.begin(), c.end(), "focus caret-edit");
        };
        const auto before = focused_pad();
        edit->open("right_shift");
        return eventually([&] { return edit->is_open() && focused_pad() > before; }, ::tarnwick::testing::kDaemonPatience);
    }
    std::vector<std::string> events_with(std::string_view part) {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.find(part) != std::string::npos) out.push_back(e);
        return out;
    }
    template <class T>
    T get(T Rig::*field) {
        std::lock_guard l(m);
        return this->*field;
    }
};

TEST(EditMode, OpensAtTheFieldHoldingItWithTheCountsAndTheScope) {
    Rig r;
    ASSERT_TRUE(r.opened());
    EXPECT_EQ(r.edit->generation(), 1u);
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 238, 340, 44}));
    // The page is not ready yet: the init waits for it.
    EXPECT_TRUE(r.events_with("edit-init").empty());
    r.edit->mark_page_ready();
    EXPECT_EQ(r.events_with("edit-init"),
              std::vector<std::string>{R"(caret-edit tarnwick:edit-init {"corrections":3,"generation":1,"glass":false,"priorRounds":4,"scope":"Selected text"})"});
    // The field read at open stays held: nothing was let go.
    EXPECT_TRUE(r.get(&Rig::released).empty());
    EXPECT_EQ(r.get(&Rig::cancelled), std::vector<std::int32_t>{77});
}

TEST(EditTank, BesideThePadOnTheRightOrOnTheLeftWhenThereIsNoRoom) {
    struct Case {
        const char* name;
        ScreenRect pad;
        double scale;
        ScreenRect expected;
    } cases[] = {
        {"right", {300, 238, 340, 44}, 1, {648, 238, 96, 44}},
        {"right edge exactly", {1476, 238, 340, 44}, 1, {1824, 238, 96, 44}},
        {"no room right: left", {1477, 238, 340, 44}, 1, {1373, 238, 96, 44}},
        {"scale 2", {300, 238, 680, 88}, 2, {996, 238, 192, 88}},
    };
    for (const auto& c : cases) EXPECT_EQ(tank_frame(c.pad, kWork, c.scale), c.expected) << c.name;
}

// The tank opens with the pad, beside it and letting clicks through; its
// init waits for its page like the pad's, and it leaves with the pad.
TEST(EditMode, TheTankComesAndGoesWithThePad) {
    Rig r;
    ASSERT_TRUE(r.opened());
    EXPECT_TRUE(r.windows.tank_shown);
    EXPECT_TRUE(r.windows.tank_ignores_pointer);
    EXPECT_EQ(r.windows.tank_frame(), (ScreenRect{648, 238, 96, 44}));
    EXPECT_TRUE(r.events_with("tank-init").empty());
    EXPECT_FALSE(r.edit->tank_ready());
    r.edit->mark_tank_ready();
    EXPECT_TRUE(r.edit->tank_ready());
    EXPECT_EQ(r.events_with("tank-init"),
              std::vector<std::string>{R"(caret-edit-tank tarnwick:tank-init {"generation":1})"});
    r.edit->mark_tank_ready();  // delivered once
    EXPECT_EQ(r.events_with("tank-init").size(), 1u);

    r.edit->close("esc");
    EXPECT_EQ(r.events_with("tank-fadeout"), std::vector<std::string>{"caret-edit-tank tarnwick:tank-fadeout {}"});
    ASSERT_TRUE(eventually([&] { return !r.windows.tank_shown && !r.windows.pad_shown; }, ::tarnwick::testing::kDaemonPatience));

    // Its page listens now: the next pad's tank gets its init at once.
    ASSERT_TRUE(r.opened());
    EXPECT_EQ(r.events_with("tank-init").back(), R"(caret-edit-tank tarnwick:tank-init {"generation":2})");
    EXPECT_TRUE(r.windows.tank_shown);
}

// The pad stays open after an instruction: a second one runs without
// reopening, each with what the pad saw of the field.
TEST(EditMode, TwoInstructionsInARowWithoutReopening) {
    Rig r;
    ASSERT_TRUE(r.opened());
    r.edit->mark_page_ready();
    EXPECT_FALSE(r.edit->submit("   ", "typed"));
    ASSERT_TRUE(r.edit->submit(" make it formal ", "typed"));
    ASSERT_TRUE(eventually([&] { return r.events_with("\"idle\"").size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_TRUE(r.edit->is_open());
    ASSERT_TRUE(r.edit->submit("now shorter", "key_tap"));
    ASSERT_TRUE(eventually([&] { return r.events_with("\"idle\"").size() == 2; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_TRUE(r.edit->is_open());
    const auto runs = r.get(&Rig::runs);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.generation, 1u);
        EXPECT_EQ(run.selected_text, "there");
        EXPECT_EQ(run.field_chars, 18u);
        EXPECT_EQ(run.pid, 77);
        EXPECT_EQ(run.frontmost_pid, 77);
    }
    EXPECT_EQ(runs[0].instruction, "make it formal");
    EXPECT_EQ(runs[1].instruction, "now shorter");
    EXPECT_EQ(r.events_with("edit-state"),
              (std::vector<std::string>{
                  R"(caret-edit tarnwick:edit-state {"generation":1,"state":"thinking"})",
                  R"(caret-edit tarnwick:edit-state {"error":null,"generation":1,"instruction":"make it formal","state":"idle"})",
                  R"(caret-edit tarnwick:edit-state {"generation":1,"state":"thinking"})",
                  R"(caret-edit tarnwick:edit-state {"error":null,"generation":1,"instruction":"now shorter","state":"idle"})"}));
    EXPECT_EQ(r.get(&Rig::cues), (std::vector<std::string>{"start", "finish delivered", "start", "finish delivered"}));
    // The keyboard went to the field's window for each run and back to the
    // pad after it.
    EXPECT_EQ(r.windows.fg(), (std::vector<NativeWindow>{900, 900}));
    const auto calls = r.windows.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus caret-edit"), 3);
}

// Without a daemon to ask, the run does not wait for the focus through
// twelve failed probes: it pauses once and runs the edit, whose own guard
// decides; with the daemon back the focus is asked for again.
TEST(EditMode, WithoutADaemonTheRunDoesNotAskForTheFocusAndStillRuns) {
    Rig r;
    ASSERT_TRUE(r.opened());
    r.edit->mark_page_ready();
    {
        std::lock_guard l(r.m);
        r.daemon_up = false;
    }
    ASSERT_TRUE(r.edit->submit("make it formal", "typed"));
    ASSERT_TRUE(eventually([&] { return r.events_with("\"idle\"").size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(r.get(&Rig::focus_reads), 0u);
    {
        std::lock_guard l(r.m);
        r.daemon_up = true;
    }
    ASSERT_TRUE(r.edit->submit("now shorter", "typed"));
    ASSERT_TRUE(eventually([&] { return r.events_with("\"idle\"").size() == 2; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(r.get(&Rig::focus_reads), 1u);  // the field's process had it at the first probe
    const auto runs = r.get(&Rig::runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].instruction, "make it formal");
    EXPECT_EQ(runs[1].instruction, "now shorter");
}

TEST(EditMode, AFailedRunTellsThePageAndASecondSubmitWaits) {
    Rig r;
    r.outcome = {true, "The text field lost the focus."};
    r.hold_runs = true;
    ASSERT_TRUE(r.opened());
    ASSERT_TRUE(r.edit->submit("shorter", "typed"));
    EXPECT_FALSE(r.edit->submit("again", "typed"));  // one at a time
    EXPECT_FALSE(r.edit->submit("other", "typed", 7));  // another session's
    {
        std::lock_guard l(r.m);
        r.gate_open = true;
    }
    r.cv.notify_all();
    ASSERT_TRUE(eventually([&] { return r.events_with("\"idle\"").size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(r.events_with("\"idle\"")[0],
              R"(caret-edit tarnwick:edit-state {"error":"The text field lost the focus.","generation":1,"instruction":"shorter","state":"idle"})");
    EXPECT_EQ(r.get(&Rig::cues), (std::vector<std::string>{"start", "finish"}));
    EXPECT_TRUE(r.edit->submit("again", "typed", 1));
}

// Closing while an instruction runs cancels the field's rewrites, lets the
// held field go and tells the page nothing more about the run.
TEST(EditMode, ClosedWhileAnEditRunsCancelsItAndReleasesTheField) {
    Rig r;
    r.hold_runs = true;
    ASSERT_TRUE(r.opened());
    r.edit->mark_page_ready();
    ASSERT_TRUE(r.edit->submit("shorter", "typed"));
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::runs).size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    r.edit->close("esc");
    EXPECT_FALSE(r.edit->is_open());
    EXPECT_EQ(r.get(&Rig::cancelled), (std::vector<std::int32_t>{77, 77}));  // at open, at the close
    EXPECT_EQ(r.get(&Rig::released), std::vector<std::uint64_t>{5001});
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::cues).size() == 2; }, ::tarnwick::testing::kDaemonPatience));
    ASSERT_TRUE(eventually([&] {
        const auto c = r.windows.calls();
        return std::find(c.begin(), c.end(), "hide caret-edit") != c.end();
    }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_TRUE(r.events_with("\"idle\"").empty());
    EXPECT_EQ(r.events_with("fadeout"),
              (std::vector<std::string>{"caret-edit tarnwick:edit-fadeout {}", "caret-edit-tank tarnwick:tank-fadeout {}"}));
    EXPECT_EQ(r.get(&Rig::analytics).back(), R"(edit_mode_closed {"edit_session_id":1,"reason":"esc"})");
    EXPECT_TRUE(r.edit->closed_recently(10s));
}

TEST(EditMode, ACloseGivesTheKeyboardBackUnlessThePadLostItAndHappensOnce) {
    for (const char* reason : {"esc", "blur"}) {
        Rig r;
        ASSERT_TRUE(r.opened());
        r.edit->close(reason);
        r.edit->close(reason);
        EXPECT_EQ(r.windows.fg().size(), std::string(reason) == "blur" ? 0u : 1u) << reason;
        EXPECT_EQ(r.events_with("edit-fadeout").size(), 1u) << reason;
        // Without a run nothing is cancelled at the close (77 was the open's).
        EXPECT_EQ(r.get(&Rig::cancelled).size(), 1u) << reason;
    }
    Rig none;
    none.edit->close("esc");
    EXPECT_TRUE(none.events_with("").empty());
    EXPECT_TRUE(none.get(&Rig::analytics).empty());
    EXPECT_FALSE(none.edit->closed_recently(10s));
}

// A pad reopened within the fade-out stays on screen.
TEST(EditMode, APadReopenedDuringTheFadeOutStays) {
    Rig r;
    ASSERT_TRUE(r.opened());
    r.edit->close("esc");
    ASSERT_TRUE(r.opened());
    EXPECT_EQ(r.edit->generation(), 2u);
    std::this_thread::sleep_for(300ms);  // past the hide of the first close
    const auto c = r.windows.calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "hide caret-edit"), 0);
}

TEST(EditMode, TheFocusOnItsOwnWindowIsReadAgainThenRefused) {
    Rig r;
    r.reads_app = {"tarnwick", "Tarnwick", "gedit"};
    ASSERT_TRUE(r.opened());
    EXPECT_EQ(r.get(&Rig::reads), 3u);
    EXPECT_EQ(r.get(&Rig::released), (std::vector<std::uint64_t>{5001, 5002}));
    r.edit->close("esc");

    Rig stuck;
    stuck.reads_app = {"tarnwick"};
    stuck.edit->open("right_shift");
    ASSERT_TRUE(eventually([&] { return !stuck.get(&Rig::notices).empty(); }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(stuck.get(&Rig::reads), 5u);
    EXPECT_EQ(stuck.get(&Rig::notices),
              std::vector<std::string>{"Click into a text field first, then double-tap to edit with Tarnwick."});
    EXPECT_FALSE(stuck.edit->is_open());
}

TEST(EditMode, NoTextFieldIsRefusedOnceWithin15Seconds) {
    Rig r;
    r.role = "PushButton";
    r.edit->open("right_shift");
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::released).size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    r.edit->open("right_shift");
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::released).size() == 2; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_FALSE(r.edit->is_open());
    EXPECT_EQ(r.get(&Rig::notices),
              std::vector<std::string>{"Double-tap works inside a text field — click into your draft first."});

    // Where no key reaches the program (Wayland) the pad came from the
    // user's desktop shortcut, and the refusals name that, not a double-tap.
    Rig wl;
    wl.keys_unseen = true;
    wl.role = "PushButton";
    wl.edit->open("command");
    ASSERT_TRUE(eventually([&] { return !wl.get(&Rig::notices).empty(); }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(wl.get(&Rig::notices),
              std::vector<std::string>{"The edit pad works inside a text field — click into your draft first, then "
                                       "press your shortcut for tarnwick --edit."});
    Rig own;
    own.keys_unseen = true;
    own.reads_app = {"tarnwick"};
    own.edit->open("command");
    ASSERT_TRUE(eventually([&] { return !own.get(&Rig::notices).empty(); }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_EQ(own.get(&Rig::notices),
              std::vector<std::string>{"Click into a text field first, then press your shortcut for tarnwick --edit to "
                                       "edit with Tarnwick."});
}

// After a run the held field is watched: when it moved, the session (and
// the pad) follow it, and the watch ends once it stays put.
TEST(EditMode, AfterARunThePadFollowsAFieldThatMoved) {
    Rig r;
    r.frames = {FieldRect{300, 200, 400, 30}, FieldRect{300, 400, 400, 90}};
    ASSERT_TRUE(r.opened());
    ASSERT_TRUE(r.edit->submit("longer", "typed"));
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::frame_reads) >= 4; }, ::tarnwick::testing::kDaemonPatience));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.get(&Rig::frame_reads), 4u);  // one unchanged, one moved, two unchanged
    EXPECT_EQ(r.edit->field_rect(), (FieldRect{300, 400, 400, 90}));
    EXPECT_EQ(r.windows.pad_frame().y, 498);
}

TEST(EditMode, ATapOfTheKeyIsThePadsEnter) {
    Rig r;
    r.edit->tap_as_enter();
    EXPECT_TRUE(r.events_with("").empty());
    ASSERT_TRUE(r.opened());
    r.edit->tap_as_enter();
    EXPECT_FALSE(r.edit->is_open());  // no page yet: closed
    r.edit->mark_page_ready();
    ASSERT_TRUE(r.opened());
    r.edit->tap_as_enter();
    EXPECT_TRUE(r.edit->is_open());
    // Behind the letters typed just before the tap.
    EXPECT_EQ(r.events_with("edit-send"), std::vector<std::string>{"behind keys: caret-edit tarnwick:edit-send {}"});
}

TEST(EditMode, AStalePadWithoutASessionIsHidden) {
    Rig r;
    EXPECT_FALSE(r.edit->hide_stale_pad());  // no window at all
    ASSERT_TRUE(r.opened());
    EXPECT_FALSE(r.edit->hide_stale_pad());  // a session owns it
    r.edit->close("blur");
    {
        std::lock_guard l(r.windows.m);
        r.windows.pad_shown = true;
    }
    EXPECT_TRUE(r.edit->hide_stale_pad());
    EXPECT_FALSE(r.edit->hide_stale_pad());
}

// The keyboard on the program's own window after a close is the pad's
// leftover while the close is recent, or while a pad still shows without a
// session (hidden then); otherwise it is not.
// The page's content height sizes the open pad, fitted to its monitor's
// whole bounds (the pad floats above the panel that the work area leaves
// out); without a pad nothing moves.
TEST(EditMode, ThePadTakesItsContentsHeightWithinItsMonitor) {
    Rig r;
    r.edit->set_content_height(200);
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{0, 0, 340, 44}));  // no pad open
    ASSERT_TRUE(r.opened());
    {
        std::lock_guard l(r.windows.m);
        r.windows.pad = {300, 950, 340, 44};
    }
    r.edit->set_content_height(200);
    // 950 + 200 would pass the bottom less its margin (1072): up to 872.
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 872, 340, 200}));
    r.edit->close("esc");
    r.edit->set_content_height(100);
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 872, 340, 200}));
}

TEST(EditMode, TheOwnWindowIsThePadsLeftoverAfterARecentCloseOrWhileAStalePadShows) {
    Rig r;
    EXPECT_FALSE(r.edit->left_by_pad(10s));  // never opened
    ASSERT_TRUE(r.opened());
    r.edit->close("esc");
    EXPECT_TRUE(r.edit->left_by_pad(10s));
    // The close's own hide is done before the pad shows again below.
    ASSERT_TRUE(eventually([&] {
        const auto c = r.windows.calls();
        return std::find(c.begin(), c.end(), "hide caret-edit") != c.end();
    }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_FALSE(r.edit->left_by_pad(0ms));  // the close is old, and no pad shows
    {
        std::lock_guard l(r.windows.m);
        r.windows.pad_shown = true;
    }
    EXPECT_TRUE(r.edit->left_by_pad(0ms));
    EXPECT_FALSE(r.edit->left_by_pad(0ms));  // the stale pad was hidden
}

// The pages' commands, through the table the program serves them from.
TEST(EditModeCommands, ThePadsAndTheTanksPagesReachEditModeThroughTheTable) {
    Rig r;
    CommandTable cmds;
    register_edit_mode_commands(cmds, [&] { return r.edit.get(); });
    const auto call = [&](const std::string& name, const nlohmann::json& args) {
        CommandContext ctx;
        ctx.command = name;
        const auto* h = cmds.find(name);
        EXPECT_NE(h, nullptr) << name;
        return h ? (*h)(args, ctx) : Result<nlohmann::json>(nlohmann::json());
    };
    ASSERT_TRUE(r.opened());
    // Each page's init waits for its ready and comes once.
    EXPECT_TRUE(r.events_with("tarnwick:edit-init").empty());
    EXPECT_EQ(call("edit_mode_ready", nlohmann::json::object()), nlohmann::json(nullptr));
    EXPECT_EQ(call("edit_mode_ready", nlohmann::json::object()), nlohmann::json(nullptr));
    EXPECT_EQ(r.events_with("tarnwick:edit-init").size(), 1u);
    EXPECT_EQ(call("edit_tank_ready", {{"extra", 1}}), nlohmann::json(nullptr));
    EXPECT_EQ(call("edit_tank_ready", nlohmann::json::object()), nlohmann::json(nullptr));
    EXPECT_EQ(r.events_with("tank-init"), std::vector<std::string>{R"(caret-edit-tank tarnwick:tank-init {"generation":1})"});

    // The glass needs nothing of this desktop; `dark` must still be a bool.
    const auto windows_before = r.windows.calls();
    EXPECT_EQ(call("edit_mode_set_glass_appearance", {{"dark", true}}), nlohmann::json(nullptr));
    EXPECT_EQ(r.windows.calls(), windows_before);
    EXPECT_EQ(call("edit_mode_set_glass_appearance", nlohmann::json::object()).error().message(),
              args::missing_key_error("edit_mode_set_glass_appearance", "dark"));

    // The content height, in the pad's limits.
    {
        std::lock_guard l(r.windows.m);
        r.windows.pad = {300, 200, 340, 120};
    }
    EXPECT_EQ(call("edit_mode_set_content_height", {{"height", 120.4}}), nlohmann::json(nullptr));
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 200, 340, 120}));
    ASSERT_TRUE(call("edit_mode_set_content_height", {{"height", 10}}));
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 200, 340, 44}));
    ASSERT_TRUE(call("edit_mode_set_content_height", {{"height", 1000}}));
    EXPECT_EQ(r.windows.pad_frame(), (ScreenRect{300, 200, 340, 320}));
    EXPECT_FALSE(call("edit_mode_set_content_height", {{"height", "tall"}}));

    // A page cannot say an instruction was spoken.
    EXPECT_EQ(call("edit_mode_submit", {{"instruction", "make it formal"}, {"source", "voice"}}), nlohmann::json(true));
    ASSERT_TRUE(eventually([&] { return r.get(&Rig::runs).size() == 1; }, ::tarnwick::testing::kDaemonPatience));
    EXPECT_FALSE(r.get(&Rig::runs)[0].spoken);
    EXPECT_EQ(r.get(&Rig::runs)[0].instruction, "make it formal");
    EXPECT_FALSE(call("edit_mode_submit", nlohmann::json::object()));
    ASSERT_TRUE(eventually([&] { return !r.events_with(R"("state":"idle")").empty(); }, ::tarnwick::testing::kDaemonPatience));

    // The close reasons: known ones as they are, anything else "webview".
    const std::pair<nlohmann::json, std::string> closes[] = {
        {{{"reason", "quib_click"}}, "quib_click"},
        {{{"reason", "Blur"}}, "webview"},
        {nlohmann::json::object(), "webview"},
        {{{"reason", nullptr}}, "webview"},
    };
    for (const auto& [args, reason] : closes) {
        if (!r.edit->is_open()) {
            ASSERT_TRUE(r.opened());
        }
        EXPECT_EQ(call("edit_mode_close", args), nlohmann::json(nullptr)) << args.dump();
        std::lock_guard l(r.m);
        ASSERT_FALSE(r.analytics.empty());
        EXPECT_NE(r.analytics.back().find("edit_mode_closed"), std::string::npos) << r.analytics.back();
        EXPECT_NE(r.analytics.back().find("\"reason\":\"" + reason + "\""), std::string::npos) << r.analytics.back();
    }
}

}  // namespace
}  // namespace tarnwick::gui::edit_mode
