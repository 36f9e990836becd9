#include "gui/aquarium/aquarium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "base/fs.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "testing/eventually.h"

namespace tarnwick::gui::aquarium {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The program's windows as the drop sees them: per label, whether it exists,
// is shown, its frame and its input shape.
class FakeWindows : public WindowControl {
public:
    struct Win {
        bool shown = false, focusable = true, skip_taskbar = true, minimized = false;
        ScreenRect frame;
        std::optional<std::vector<ScreenRect>> shape;
    };
    std::mutex m;
    std::map<std::string, Win> wins;
    std::vector<MonitorInfo> mons{{"A", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1},
                                  {"B", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1}};
    ScreenPoint cursor{500, 500};
    NativeWindow front = 0;
    std::vector<NativeWindow> handed;

    Win* find(const std::string& l) {
        auto it = wins.find(l);
        return it == wins.end() ? nullptr : &it->second;
    }
    Result<void> with(const std::string& l, const std::function<void(Win&)>& fn) {
        std::lock_guard g(m);
        auto* w = find(l);
        if (!w) return fail("no window labelled " + l);
        fn(*w);
        return {};
    }
    bool exists(const std::string& l) override {
        std::lock_guard g(m);
        return find(l) != nullptr;
    }
    Result<void> show(const std::string& l, bool) override { return with(l, [](Win& w) { w.shown = true; }); }
    Result<void> hide(const std::string& l) override { return with(l, [](Win& w) { w.shown = false; }); }
    Result<void> set_keep_above(const std::string& l, bool) override { return with(l, [](Win&) {}); }
    Result<void> raise(const std::string& l) override { return with(l, [](Win&) {}); }
    Result<void> set_skip_taskbar(const std::string& l, bool skip) override {
        return with(l, [skip](Win& w) { w.skip_taskbar = skip; });
    }
    Result<void> set_focusable(const std::string& l, bool f) override {
        return with(l, [f](Win& w) { w.focusable = f; });
    }
    Result<void> set_ignore_pointer(const std::string& l, bool) override { return with(l, [](Win&) {}); }
    Result<void> set_hit_rects(const std::string& l, const std::optional<std::vector<ScreenRect>>& r) override {
        return with(l, [&](Win& w) { w.shape = r; });
    }
    Result<void> set_position(const std::string& l, ScreenPoint, Units) override { return with(l, [](Win&) {}); }
    Result<void> set_size(const std::string& l, int, int, Units) override { return with(l, [](Win&) {}); }
    Result<void> set_frame(const std::string& l, ScreenRect f) override {
        return with(l, [f](Win& w) { w.frame = f; });
    }
    Result<ScreenRect> frame(const std::string& l) override {
        ScreenRect out;
        TW_TRY(with(l, [&](Win& w) { out = w.frame; }));
        return out;
    }
    Result<int> scale_factor(const std::string&) override { return 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string&) override {
        return std::optional<MonitorInfo>(mons.front());
    }
    std::atomic<int> monitor_reads{0};
    std::vector<MonitorInfo> monitors() override {
        ++monitor_reads;
        return mons;
    }
    std::optional<MonitorInfo> primary_monitor() override { return mons.front(); }
    std::optional<MonitorInfo> monitor_at(ScreenPoint) override { return std::nullopt; }
    std::optional<ScreenPoint> pointer() override { return cursor; }
    std::optional<NativeWindow> foreground() override {
        if (front == 0) return std::nullopt;
        return front;
    }
    std::optional<NativeWindow> native(const std::string& l) override {
        if (!exists(l)) return std::nullopt;
        return l == kDropWindow ? 100 : 200;
    }
    bool is_own_window(NativeWindow w) override { return w == 100 || w == 200; }
    bool force_foreground(NativeWindow w) override {
        handed.push_back(w);
        front = w;
        return true;
    }
    Result<void> take_keyboard_focus(const std::string& l) override {
        front = *native(l);
        return with(l, [](Win&) {});
    }
};

class Events : public HostServices {
public:
    std::mutex m;
    std::vector<std::tuple<std::string, json, std::string>> list;
    void emit(const std::string& e, const json& p, const std::optional<std::string>& to) override {
        std::lock_guard l(m);
        list.emplace_back(e, p, to.value_or("*"));
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
    std::vector<json> of(const std::string& name) {
        std::lock_guard l(m);
        std::vector<json> out;
        for (auto& [e, p, to] : list)
            if (e == name) out.push_back(p);
        return out;
    }
    void clear() {
        std::lock_guard l(m);
        list.clear();
    }
};

struct Drop {
    testing::TempDir dir;
    FakeWindows windows;
    Events events;
    std::optional<PointerSample> sample = PointerSample{500, 500, false, false, 0};
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 1h;
    bool onboarded = true;
    std::vector<std::string> told;  // what the user was told
    std::unique_ptr<Aquarium> aq;

    // `more` adds to what the drop is given (its glass layer, say).
    explicit Drop(const std::function<void(AquariumDeps&)>& more = {}) {
        windows.wins[kDropWindow] = {};
        AquariumDeps d;
        d.windows = &windows;
        d.host = &events;
        d.app_data = [this] { return dir.path(); };
        d.onboarding_done = [this] { return onboarded; };
        d.sample = [this] { return sample; };
        d.now = [this] { return clock; };
        d.tell_user = [this](const std::string& m) { told.push_back(m); };
        d.visible = [this](const std::string& l) -> std::optional<bool> {
            std::lock_guard g(windows.m);
            auto* w = windows.find(l);
            if (!w) return std::nullopt;
            return w->shown;
        };
        d.make_chat_window = [this]() -> Result<void> {
            std::lock_guard g(windows.m);
            windows.wins[kChatWindow] = {};
            return {};
        };
        d.minimized = [this](const std::string& l) -> std::optional<bool> {
            std::lock_guard g(windows.m);
            auto* w = windows.find(l);
            if (!w) return std::nullopt;
            return w->minimized;
        };
        d.minimize = [this](const std::string& l) -> Result<void> {
            return windows.with(l, [](FakeWindows::Win& w) { w.minimized = true; });
        };
        if (more) more(d);
        aq = std::make_unique<Aquarium>(std::move(d));
    }
    // The pointer at a screen position, with the buttons given, for one cycle.
    void at(int x, int y, bool left = false, bool other = false) {
        sample = PointerSample{x, y, left, other, windows.front};
        aq->poll_once();
    }
};

// The X server's input reports as the watcher sees them: each `report` lets
// one wait end; a wait blocks until then.
struct InputReports {
    std::mutex m;
    std::condition_variable cv;
    int reported = 0, taken = 0, waits = 0;
    bool blocked = false;
    std::optional<std::chrono::milliseconds> last_timeout;
    std::atomic<int> looks{0};
    std::atomic<NativeWindow> foreground{0};

    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock l(m);
        ++waits;
        last_timeout = timeout;
        blocked = true;
        (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return reported > taken; });
        ++taken;
        blocked = false;
        return true;
    }
    void report() {
        std::lock_guard l(m);
        ++reported;
        cv.notify_all();
    }
    bool idle() {
        std::lock_guard l(m);
        return blocked && reported == taken;
    }
};

TEST(Aquarium, AtRestThePointerIsLookedAtOnlyWhenTheServerReportsInputOrATimerIsDue) {
    InputReports input;
    Drop d;
    Workers workers("aquarium test");
    {
        // The drop of a program, whose watcher runs on a thread of its own.
        AquariumDeps deps;
        deps.windows = &d.windows;
        deps.host = &d.events;
        deps.workers = &workers;
        deps.app_data = [&] { return d.dir.path(); };
        deps.sample = [&]() -> std::optional<PointerSample> {
            ++input.looks;
            return PointerSample{1500, 900, false, false, input.foreground.load()};
        };
        deps.wait_input = [&](std::chrono::milliseconds t) { return input.wait(t); };
        deps.wake_input = [&] { input.report(); };
        deps.now = [&] { return d.clock; };
        d.aq = std::make_unique<Aquarium>(std::move(deps));
    }
    ASSERT_TRUE(d.aq->install(false));
    ASSERT_TRUE(testing::eventually([&] { return input.idle(); }));
    const int looks = input.looks.load();
    // Far from the drop, with nothing reported, nothing is looked at; the
    // wait ends at the latest when the screen is due (the clock stands).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(input.looks.load(), looks);
    EXPECT_EQ(input.last_timeout, std::optional(1000ms));
    // One report, one look.
    input.report();
    ASSERT_TRUE(testing::eventually([&] { return input.looks.load() == looks + 1 && input.idle(); }));
    // The drop holding the foreground without its text field starts the
    // hand-back timer: the watcher looks again without waiting for input.
    input.foreground = 100;
    input.report();
    EXPECT_TRUE(testing::eventually([&] { return input.looks.load() >= looks + 4; }));
    d.aq->stop();
    workers.stop_and_join();
}

// Where the server reports screen changes, the watcher looks at the screen
// within a second of a report, and otherwise only every ten seconds.
TEST(Aquarium, TheScreenIsLookedAtAfterTheServerReportsAChangeAndOtherwiseEveryTenSeconds) {
    Drop d;
    bool news = false;
    {
        AquariumDeps deps;
        deps.windows = &d.windows;
        deps.host = &d.events;
        deps.app_data = [&] { return d.dir.path(); };
        deps.sample = [&] { return d.sample; };
        deps.now = [&] { return d.clock; };
        deps.screen_news = [&] { return std::exchange(news, false); };
        d.aq = std::make_unique<Aquarium>(std::move(deps));
    }
    ASSERT_TRUE(d.aq->install(false));
    d.at(500, 500);
    const auto frame_is = [&](ScreenRect r) { return d.windows.wins[kDropWindow].frame == r; };
    ASSERT_TRUE(frame_is({0, 30, 1920, 1050}));
    // The work area grows (a panel went away): unreported, it is seen only
    // ten seconds after the last look.
    d.windows.mons[0].work_area = {0, 0, 1920, 1080};
    const int reads = d.windows.monitor_reads.load();
    d.clock += 9s;
    d.at(500, 500);
    EXPECT_EQ(d.windows.monitor_reads.load(), reads);
    EXPECT_TRUE(frame_is({0, 30, 1920, 1050}));
    d.events.clear();
    d.clock += 1s;
    d.at(500, 500);
    EXPECT_TRUE(frame_is({0, 0, 1920, 1080}));
    EXPECT_EQ(d.events.of("aquarium:screen").size(), 1u);
    // Reported, a change is seen at the next look a second after the last.
    d.windows.mons[0].work_area = {0, 40, 1920, 1040};
    news = true;
    d.clock += 500ms;
    d.at(500, 500);
    EXPECT_TRUE(frame_is({0, 0, 1920, 1080}));
    d.clock += 500ms;
    d.at(500, 500);
    EXPECT_TRUE(frame_is({0, 40, 1920, 1040}));
    EXPECT_EQ(d.events.of("aquarium:screen").size(), 2u);
}

// The desktop's text size grows the drop's page units on top of the display
// scale, as its web view zooms the page: its screen is smaller in page
// units, its rectangles take more of the window, and a change is seen at the
// next look (or at once when the desktop says so).
TEST(Aquarium, TheDesktopsTextSizeScalesThePageUnitsAndAChangeIsSeenAtTheNextLook) {
    std::atomic<double> text{1.5};
    Drop d([&](AquariumDeps& deps) { deps.text_scale = [&] { return text.load(); }; });
    d.windows.mons[0].scale_factor = 2;
    ASSERT_TRUE(d.aq->install(false));
    auto& w = d.windows.wins[kDropWindow];
    EXPECT_EQ(w.frame, (ScreenRect{0, 30, 1920, 1050}));
    EXPECT_EQ(*d.aq->screen(), json::parse(R"({"display":"A","width":640.0,"height":350.0,"notch":null,"menuBar":0})"));
    EXPECT_EQ(d.aq->overlay_state()["cover"]["scale"], 3.0);
    // A rectangle in page units covers 1.5 times as many of the window's
    // pixels, grown outwards to whole ones.
    ASSERT_TRUE(d.aq->set_hit_rects({{100.5, 10, 40, 20}}));
    ASSERT_TRUE(w.shape);
    EXPECT_EQ(*w.shape, (std::vector<ScreenRect>{{150, 15, 61, 30}}));
    d.events.clear();
    // The user makes the text larger still: at the next look the page hears
    // of its screen and its rectangles follow.
    text = 2.0;
    d.clock += 10s;
    d.at(500, 500);
    EXPECT_EQ(d.events.of("aquarium:screen").size(), 1u);
    EXPECT_EQ(*w.shape, (std::vector<ScreenRect>{{201, 20, 80, 40}}));
    EXPECT_EQ(*d.aq->screen(), json::parse(R"({"display":"A","width":480.0,"height":262.5,"notch":null,"menuBar":0})"));
    // Nothing changed: no news at the next look.
    d.clock += 10s;
    d.at(500, 500);
    EXPECT_EQ(d.events.of("aquarium:screen").size(), 1u);
    // Told by the desktop: measured and told at once.
    text = 1.25;
    d.aq->screen_update();
    EXPECT_EQ(d.events.of("aquarium:screen").size(), 2u);
    EXPECT_EQ(*w.shape, (std::vector<ScreenRect>{{125, 12, 51, 26}}));
}

// A change of the drop window's scale factor: the screen is measured again a
// moment later and the page told, even when nothing it sees changed.
TEST(Aquarium, AScaleChangeOfItsWindowMeasuresTheScreenAgainAndTellsThePage) {
    auto workers = std::make_unique<Workers>("aquarium test");
    Drop d([&](AquariumDeps& deps) { deps.workers = workers.get(); });
    ASSERT_TRUE(d.aq->install(false));
    d.events.clear();
    const int reads = d.windows.monitor_reads.load();
    d.aq->scale_changed(2);
    EXPECT_TRUE(testing::eventually([&] { return d.events.of("aquarium:screen").size() == 1; }));
    EXPECT_GT(d.windows.monitor_reads.load(), reads);
    d.aq->stop();
    workers.reset();
    EXPECT_EQ(d.windows.wins[kDropWindow].frame, (ScreenRect{0, 30, 1920, 1050}));
}

TEST(Aquarium, EveryCommandRefusesWhileTheDropIsNotRunningAndChangesNothing) {
    Drop d;
    const std::string not_running = kNotRunning;
    EXPECT_EQ(not_running.size(), 38u);
    EXPECT_EQ(d.aq->set_hit_rects({{0, 0, 10, 10}}).error().message(), not_running);
    EXPECT_EQ(d.aq->notes_set(json::array({1})).error().message(), not_running);
    EXPECT_EQ(d.aq->dock_set(json::object()).error().message(), not_running);
    EXPECT_EQ(d.aq->window_open(std::nullopt, std::nullopt).error().message(), not_running);
    EXPECT_EQ(d.aq->follow(true).error().message(), not_running);
    EXPECT_TRUE(std::filesystem::is_empty(d.dir.path()));
    auto s = d.aq->debug_state();
    EXPECT_EQ(s["active"], false);
    EXPECT_EQ(s["window"]["frame"], nullptr);
    EXPECT_EQ(s["window_asks"], 0);

    // The table of a launch that runs the panel answers the same way.
    CommandTable t;
    register_inactive_aquarium_commands(t);
    CommandContext ctx{"aquarium_focus", kDropWindow, nullptr};
    EXPECT_EQ((*t.find("aquarium_focus"))(json::object(), ctx).error().message(), not_running);
    EXPECT_EQ((*t.find("aquarium_active"))(json::object(), ctx).value(), false);
    EXPECT_EQ((*t.find("aquarium_away"))(json::object(), ctx).error().message(), not_running);
    // So does the drop's own table before the drop runs.
    CommandTable own;
    register_aquarium_commands(own, std::shared_ptr<Aquarium>(std::shared_ptr<void>(), d.aq.get()));
    EXPECT_EQ((*own.find("aquarium_away"))(json::object(), ctx).error().message(), not_running);
}

TEST(Aquarium, InstallCoversTheWorkAreaAndTheInputShapeFollowsTheHitRectangles) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    auto& w = d.windows.wins[kDropWindow];
    EXPECT_EQ(w.frame, (ScreenRect{0, 30, 1920, 1050}));
    EXPECT_TRUE(w.shown);
    EXPECT_FALSE(w.focusable);
    ASSERT_TRUE(w.shape);
    EXPECT_TRUE(w.shape->empty());  // click-through everywhere at first

    ASSERT_TRUE(d.aq->set_hit_rects({{100.5, 10, 40, 20}, {0, 0, 1920, 1050}}));
    ASSERT_TRUE(w.shape);
    EXPECT_EQ(*w.shape, (std::vector<ScreenRect>{{100, 10, 41, 20}}));
    // Capture takes the whole window; the release of the left button ends it.
    ASSERT_TRUE(d.aq->set_capture(true));
    EXPECT_FALSE(w.shape.has_value());
    d.at(900, 600, true);
    EXPECT_TRUE(d.events.of("aquarium:pointer-up").empty());
    d.at(900, 640, false, true);
    auto up = d.events.of("aquarium:pointer-up");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0], (json{{"x", 900.0}, {"y", 610.0}}));
    EXPECT_EQ(w.shape->size(), 1u);
    auto s = d.aq->debug_state();
    EXPECT_EQ(s["window"]["hit_rects"], json::parse(R"([{"h":20,"w":40,"x":101,"y":40}])"));
    EXPECT_EQ(s["window"]["frame"], json::parse(R"({"h":1050,"w":1920,"x":0,"y":30})"));
}

TEST(Aquarium, TheOverlayReportSaysWhereTheDropIsWhatItLetsThroughAndWhichLensItAsksFor) {
    std::vector<std::pair<GlassLens, bool>> applied;
    bool hidden = false;
    Drop d([&](AquariumDeps& deps) {
        deps.glass.apply = [&](const GlassLens& l, bool visible) { applied.emplace_back(l, visible); };
        deps.glass.status = [] { return json{{"ready", true}, {"frames", 3}}; };
        deps.glass.hidden_from_capture = [&] { return hidden; };
    });
    d.windows.mons[0].scale_factor = 2;
    const auto before = d.aq->overlay_state();
    EXPECT_EQ(before, json::parse(R"({"shown":false,"cover":null,"frame":{"x":0,"y":0,"w":0,"h":0},"rects":[],"watch":[],
        "near":false,"takes_mouse":false,"click_through":false,"no_activate":true,"wants_keyboard":false,"foreground":"none",
        "glass":{"panes":[],"lens":null,"overlay_hidden_from_capture":false,"renderer":{"ready":true,"frames":3}}})"));

    ASSERT_TRUE(d.aq->install(false));
    ASSERT_TRUE(d.aq->set_hit_rects({{100.5, 10, 40, 20}}));
    ASSERT_TRUE(d.aq->set_watch_rects({{0, 0, 200, 100}}));
    d.windows.front = 555;  // another program in front
    // The lens is the first item flagged as one with a size from 1 to 256
    // and an opacity of at least 0.01; its opacity is at most 1.
    const json lens = {{"x", 20.0}, {"y", 70.0}, {"width", 64.0}, {"height", 64.0}, {"scale", 2.0}, {"alpha", 1.0}};
    struct Case {
        const char* items;
        json want;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"float","x":10,"y":20,"w":64,"h":64,"r":32,"alpha":1.5,"lens":true}])", lens},
        {R"([{"id":"float","x":10,"y":20,"w":300,"h":64,"r":32,"alpha":1,"lens":true}])", nullptr},
        {R"([{"id":"float","x":10,"y":20,"w":64,"h":0.5,"r":32,"alpha":1,"lens":true}])", nullptr},
        {R"([{"id":"float","x":10,"y":20,"w":64,"h":64,"r":32,"alpha":0.005,"lens":true}])", nullptr},
        {R"([{"id":"bubble","x":10,"y":20,"w":64,"h":64,"r":8,"alpha":1}])", nullptr},
        {R"([["bubble",1,1,64,64,8,1,false],{"id":"float","x":10,"y":20,"w":64,"h":64,"r":32,"alpha":0.25,"lens":true},
            {"id":"float","x":0,"y":0,"w":8,"h":8,"r":4,"alpha":1,"lens":true}])",
         {{"x", 20.0}, {"y", 70.0}, {"width", 64.0}, {"height", 64.0}, {"scale", 2.0}, {"alpha", 0.25}}},
    };
    const auto applied_before = applied.size();
    for (const auto& c : cases) {
        ASSERT_TRUE(d.aq->glass(json::parse(c.items))) << c.items;
        EXPECT_EQ(d.aq->overlay_state()["glass"]["lens"], c.want) << c.items;
    }
    // Each list is handed to the glass layer with the drop shown.
    EXPECT_EQ(applied.size() - applied_before, cases.size());
    EXPECT_TRUE(applied.back().first.active && applied.back().second);
    hidden = true;
    const auto after = d.aq->overlay_state();
    EXPECT_EQ(after, json::parse(R"({"shown":true,"cover":{"display":"A","x":0,"y":30,"w":1920,"h":1050,"scale":2.0},
        "frame":{"x":0,"y":30,"w":1920,"h":1050},"rects":[{"x":100.5,"y":10.0,"w":40.0,"h":20.0}],
        "watch":[{"x":0.0,"y":0.0,"w":200.0,"h":100.0}],"near":false,"takes_mouse":false,"click_through":true,"no_activate":true,
        "wants_keyboard":false,"foreground":"other","glass":{"panes":[],"lens":{"x":20.0,"y":70.0,"width":64.0,"height":64.0,
        "scale":2.0,"alpha":0.25},"overlay_hidden_from_capture":true,"renderer":{"ready":true,"frames":3}}})"));
    EXPECT_EQ(d.aq->debug_state()["overlay"], after);
    // The page holding the pointer whole, the keyboard wanted, the drop in front.
    ASSERT_TRUE(d.aq->set_capture(true));
    ASSERT_TRUE(d.aq->focus());
    d.windows.front = 100;
    const auto held = d.aq->overlay_state();
    EXPECT_EQ(json({held["click_through"], held["no_activate"], held["wants_keyboard"], held["foreground"]}),
              json({false, false, true, "overlay"}));
    d.windows.front = 200;
    EXPECT_EQ(d.aq->overlay_state()["foreground"], "tarnwick");
}

TEST(Aquarium, PressesOutsideTheRegionsAreReportedOnceAndNotInsideOrDuringTheMenuGrace) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    ASSERT_TRUE(d.aq->set_hit_rects({{100, 0, 50, 20}}));
    d.windows.front = 555;  // another program in front
    struct Step {
        int x, y;
        bool left, other;
        std::size_t outside_after;
    } steps[] = {
        {400, 400, false, false, 0},  // resting
        {400, 400, true, false, 1},   // press outside
        {420, 430, true, false, 1},   // held and moved: nothing more
        {420, 430, false, false, 1},  // released
        {150, 50, false, true, 1},    // right press on the rectangle's corner (page 150,20): inside
        {150, 50, false, false, 1},
        {800, 50, false, true, 2},    // middle/right press elsewhere
    };
    for (const auto& s : steps) {
        d.at(s.x, s.y, s.left, s.other);
        EXPECT_EQ(d.events.of("aquarium:outside").size(), s.outside_after) << s.x << "," << s.y;
    }
    EXPECT_EQ(d.events.of("aquarium:outside")[0], (json{{"x", 400.0}, {"y", 370.0}}));
    // While the menu is open, and 250 ms after it closed, presses are excused.
    d.at(800, 50);
    ASSERT_TRUE(d.aq->set_menu_open(true));
    d.at(800, 50, true);
    d.at(800, 50);
    ASSERT_TRUE(d.aq->set_menu_open(false));
    d.clock += 200ms;
    d.at(800, 50, true);
    d.at(800, 50);
    EXPECT_EQ(d.events.of("aquarium:outside").size(), 2u);
    d.clock += 100ms;
    d.at(800, 50, true);
    EXPECT_EQ(d.events.of("aquarium:outside").size(), 3u);
}

// The page's window hears of a pointer that leaves only as a leave at the
// point it left from; the watcher tells the page once the pointer has gone
// from every region, and not while the page holds the pointer for a drag.
TEST(Aquarium, APointerThatLeavesTheRegionsIsReportedGoneOnceAndNotDuringADrag) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    ASSERT_TRUE(d.aq->set_hit_rects({{100, 0, 50, 20}, {100, 40, 50, 20}}));
    struct Step {
        int x, y;
        bool left;
        std::optional<bool> capture;
        std::size_t gone_after;
    } steps[] = {
        {400, 400, false, {}, 0},     // elsewhere from the start: never over them
        {120, 40, false, {}, 0},      // onto the first (page 120,10)
        {120, 80, false, {}, 0},      // straight onto the second
        {400, 400, false, {}, 1},     // away
        {500, 500, false, {}, 1},     // and further: still once
        {120, 40, false, {}, 1},      // back on it
        {120, 40, true, true, 1},     // pressed, the page takes the pointer
        {700, 700, true, {}, 1},      // dragged off while held
        {700, 700, false, false, 2},  // let go there: gone
    };
    for (const auto& s : steps) {
        if (s.capture) {
            ASSERT_TRUE(d.aq->set_capture(*s.capture));
        }
        d.at(s.x, s.y, s.left);
        EXPECT_EQ(d.events.of("aquarium:pointer-gone").size(), s.gone_after) << s.x << "," << s.y;
    }
    const auto gone = d.events.of("aquarium:pointer-gone");
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0], (json{{"x", 400.0}, {"y", 370.0}}));
    EXPECT_EQ(gone[1], (json{{"x", 700.0}, {"y", 670.0}}));
}

TEST(Aquarium, WatchedRegionsReportEnteringMovingAndLeaving) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    ASSERT_TRUE(d.aq->set_watch_rects({{0, 0, 200, 100}}));
    struct Step {
        int x, y;
        std::size_t near_after;
        std::optional<bool> last;
    } steps[] = {
        {500, 500, 0, std::nullopt},  // outside
        {50, 80, 1, true},            // entering (page 50,50)
        {50, 80, 1, true},            // standing still: nothing
        {60, 80, 2, true},            // moving inside
        {60, 300, 3, false},          // leaving
        {60, 310, 3, false},          // still outside
    };
    for (const auto& s : steps) {
        d.at(s.x, s.y);
        auto near = d.events.of("aquarium:near");
        ASSERT_EQ(near.size(), s.near_after) << s.x << "," << s.y;
        if (s.last) {
            EXPECT_EQ(near.back()["near"], *s.last);
        }
    }
    // Only the first 16 watch rectangles are kept.
    std::vector<HitRect> many(20, HitRect{0, 0, 1, 1});
    ASSERT_TRUE(d.aq->set_watch_rects(many));
}

TEST(Aquarium, ThePointerAwayOnAnotherMonitorFor350msIsReportedAndFollowMovesTheDrop) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    CommandTable t;
    register_aquarium_commands(t, std::shared_ptr<Aquarium>(std::shared_ptr<void>(), d.aq.get()));
    CommandContext ctx{"aquarium_away", kDropWindow, nullptr};
    auto away_now = [&] { return (*t.find("aquarium_away"))(json::object(), ctx).value(); };
    EXPECT_EQ(away_now(), false);
    d.at(500, 500);
    d.at(2000, 500);
    d.clock += 349ms;
    d.at(2000, 500);
    EXPECT_TRUE(d.events.of("aquarium:away").empty());
    d.at(500, 500);  // back before 350 ms: nothing
    d.at(2000, 500);
    d.clock += 350ms;
    d.at(2000, 500);
    auto away = d.events.of("aquarium:away");
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0], (json{{"away", true}}));
    EXPECT_EQ(away_now(), true);

    // Following without "now" takes the monitor the pointer stayed on.
    d.windows.cursor = {2000, 500};
    auto screen = d.aq->follow(false);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->dump(), R"({"display":"B","height":1024.0,"menuBar":0,"notch":null,"width":1280.0})");
    EXPECT_EQ(d.windows.wins[kDropWindow].frame, (ScreenRect{1920, 0, 1280, 1024}));
    EXPECT_EQ(d.events.of("aquarium:away").back(), (json{{"away", false}}));
    EXPECT_EQ(away_now(), false);
    EXPECT_FALSE(d.events.of("aquarium:screen").empty());
    // Following "now" on the drop's own monitor moves nothing.
    auto again = d.aq->follow(true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
    EXPECT_EQ(d.aq->elsewhere().value(), false);
    d.windows.cursor = {10, 10};
    EXPECT_EQ(d.aq->elsewhere().value(), true);
}

TEST(Aquarium, TheDropHandsBackTheForegroundItHoldsWithoutItsTextField) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    d.windows.front = 555;
    d.at(500, 500);
    d.windows.front = 100;  // a stray click made the drop the active window
    d.at(500, 500);
    d.clock += 299ms;
    d.at(500, 500);
    EXPECT_TRUE(d.windows.handed.empty());
    d.clock += 1ms;
    d.at(500, 500);
    EXPECT_EQ(d.windows.handed, (std::vector<NativeWindow>{555}));

    // With the text field wanting the keyboard the drop keeps it; losing it
    // to another program tells the page once.
    d.windows.front = 555;
    ASSERT_TRUE(d.aq->focus());
    EXPECT_EQ(d.windows.front, 100u);
    EXPECT_TRUE(d.windows.wins[kDropWindow].focusable);
    d.at(500, 500);
    d.clock += 1s;
    d.at(500, 500);
    d.windows.front = 777;
    d.at(500, 500);
    d.at(500, 500);
    EXPECT_EQ(d.events.of("aquarium:outside").size(), 1u);
    // Blur with returnFocus gives the keyboard back to where it came from.
    d.windows.front = 100;
    ASSERT_TRUE(d.aq->blur(true));
    EXPECT_EQ(d.windows.front, 555u);
    EXPECT_FALSE(d.windows.wins[kDropWindow].focusable);
}

TEST(Aquarium, OpenReachesThePageOnlyWhileTheDropIsOnScreen) {
    Drop d;
    d.onboarded = false;
    ASSERT_TRUE(d.aq->install(true));
    EXPECT_FALSE(d.windows.wins[kDropWindow].shown);
    d.aq->open({});
    EXPECT_TRUE(d.events.of("aquarium:open").empty());
    d.onboarded = true;
    d.aq->signed_in();
    EXPECT_TRUE(d.windows.wins[kDropWindow].shown);
    d.aq->open({std::nullopt, false, std::nullopt, false, std::string("tray-open-aquarium")});
    auto open = d.events.of("aquarium:open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open_payload({}).dump(),
              R"({"prefill":null,"autoSend":false,"attachment":null,"attachmentPrivate":false,"source":null})");
    EXPECT_EQ(open[0]["source"], "tray-open-aquarium");
    // A sign-out: the drop and the quib's window go, the page is told to
    // close (by the close and by the chat surface's "hidden"), and an open
    // is ignored until the next sign-in.
    d.windows.wins["companion"] = {};
    d.windows.wins["companion"].shown = true;
    d.aq->signed_out();
    EXPECT_FALSE(d.windows.wins[kDropWindow].shown);
    EXPECT_FALSE(d.windows.wins["companion"].shown);
    EXPECT_EQ(d.events.of("aquarium:close"), (std::vector<json>{nullptr, nullptr}));
    d.aq->open({});
    EXPECT_EQ(d.events.of("aquarium:open").size(), 1u);
}

// Minimised, the chat window needs a taskbar entry to come back from, and the
// keyboard goes back to the program the user came from; restored or focused
// again, it leaves the taskbar.
TEST(Aquarium, TheChatWindowMinimisesToTheTaskbarAndComesBackOffIt) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    d.windows.wins[kChatWindow] = {};
    d.windows.front = 555;  // another program has the keyboard, as the watcher saw
    d.at(500, 500);
    ASSERT_TRUE(d.aq->window_open(std::string("t-1"), std::nullopt));
    auto chat = [&] { return d.windows.wins[kChatWindow]; };
    ASSERT_TRUE(chat().shown);
    // Focused, the window takes the keyboard and remembers whom to give it back to.
    ASSERT_TRUE(d.aq->window_focus());
    EXPECT_EQ(d.windows.front, 200u);
    EXPECT_EQ(d.events.of("aquarium:window").back(), true);

    ASSERT_TRUE(d.aq->window_minimize());
    EXPECT_TRUE(chat().minimized);
    EXPECT_FALSE(chat().skip_taskbar);
    EXPECT_EQ(d.windows.handed, (std::vector<NativeWindow>{555}));
    // Still minimised: it keeps its entry; un-minimised: off the taskbar.
    d.aq->restore_skip_taskbar();
    EXPECT_FALSE(chat().skip_taskbar);
    d.windows.wins[kChatWindow].minimized = false;
    d.aq->restore_skip_taskbar();
    EXPECT_TRUE(chat().skip_taskbar);

    // Minimised again, then focused from the drop: it comes back off the taskbar.
    d.windows.front = 200;
    ASSERT_TRUE(d.aq->window_minimize());
    EXPECT_FALSE(chat().skip_taskbar);
    d.windows.wins[kChatWindow].minimized = false;
    ASSERT_TRUE(d.aq->window_focus());
    EXPECT_TRUE(chat().skip_taskbar);
    EXPECT_EQ(d.windows.front, 200u);
}

TEST(Aquarium, TheChatSurfaceStatesOfThePagesHideOrBringBackTheDrop) {
    struct Case {
        const char* state;
        bool shown;
        std::size_t opens, closes;
    };
    for (const Case& c : {Case{"hidden", false, 0, 1}, Case{"expanded", true, 1, 0}, Case{"peek", true, 0, 1},
                          Case{"preview", true, 0, 1}, Case{"PEEK", true, 0, 1}}) {
        SCOPED_TRACE(c.state);
        Drop d;
        ASSERT_TRUE(d.aq->install(false));
        d.aq->surface_state("hidden");  // from off screen, each state decides anew
        d.events.clear();
        d.aq->surface_state(c.state);
        EXPECT_EQ(d.windows.wins[kDropWindow].shown, c.shown);
        EXPECT_EQ(d.events.of("aquarium:open").size(), c.opens);
        EXPECT_EQ(d.events.of("aquarium:close").size(), c.closes);
    }
}

TEST(Aquarium, WithoutASessionAtLaunchTheDropWaitsForTheSignIn) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false, true));
    EXPECT_FALSE(d.windows.wins[kDropWindow].shown);
    d.aq->surface_state("expanded");
    EXPECT_FALSE(d.windows.wins[kDropWindow].shown);
    EXPECT_TRUE(d.events.of("aquarium:open").empty());
    d.aq->signed_in();
    EXPECT_TRUE(d.windows.wins[kDropWindow].shown);
}

TEST(Aquarium, TheChatWindowOpensBesideTheDropAndHandsTheThreadToItsPage) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    // Without workers the window is not made by the open: the test makes it.
    ASSERT_TRUE(d.aq->window_open(std::string("t-1"), HitRect{900, 0, 100, 30}));
    EXPECT_FALSE(d.windows.exists(kChatWindow));  // no worker to make it
    d.windows.wins[kChatWindow] = {};
    ASSERT_TRUE(d.aq->window_open(std::string("t-2"), HitRect{900, 0, 100, 30}));
    auto& chat = d.windows.wins[kChatWindow];
    EXPECT_TRUE(chat.shown);
    EXPECT_EQ(chat.frame, (ScreenRect{740, 30 + 42, 420, 560}));
    EXPECT_EQ(d.events.of("aquarium:window").back(), true);
    // The page was not ready: it takes the latest request when it is.
    EXPECT_EQ(d.aq->window_ready().value(), (json{{"thread", "t-2"}}));
    EXPECT_TRUE(d.aq->window_ready().value().is_null());
    // Ready now: a request naming a thread goes straight to the page.
    ASSERT_TRUE(d.aq->window_open(std::string("t-3"), std::nullopt));
    auto shows = d.events.of("aquarium-window:show");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0], (json{{"thread", "t-3"}}));
    // Closing saves the frame and hides the window; the next open restores it.
    d.windows.front = 200;
    chat.frame = {300, 200, 500, 600};
    ASSERT_TRUE(d.aq->window_close());
    EXPECT_FALSE(chat.shown);
    EXPECT_EQ(d.events.of("aquarium:window").back(), false);
    EXPECT_EQ(*try_read_file(d.dir.path() / kFrameFile), R"({"x":300.0,"y":200.0,"w":500.0,"h":600.0})");
    chat.frame = {};
    ASSERT_TRUE(d.aq->window_open(std::nullopt, std::nullopt));
    EXPECT_EQ(chat.frame, (ScreenRect{300, 200, 500, 600}));
    EXPECT_EQ(d.aq->debug_state()["window_asks"], 4);
}

TEST(Aquarium, TheChatWindowIsOnTheTaskbarOnlyWhileMinimised) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    d.windows.wins[kChatWindow] = {};
    ASSERT_TRUE(d.aq->window_open(std::string("t-1"), HitRect{900, 0, 100, 30}));
    auto& chat = d.windows.wins[kChatWindow];
    ASSERT_TRUE(d.aq->window_minimize());
    EXPECT_TRUE(chat.minimized);
    EXPECT_FALSE(chat.skip_taskbar) << "a minimised window comes back from the taskbar";
    d.aq->restore_skip_taskbar();
    EXPECT_FALSE(chat.skip_taskbar) << "still minimised: it stays there";
    // The user restored it from the taskbar: the window's state change takes it off again.
    chat.minimized = false;
    d.aq->restore_skip_taskbar();
    EXPECT_TRUE(chat.skip_taskbar);
    chat.skip_taskbar = false;
    d.aq->restore_skip_taskbar();
    EXPECT_FALSE(chat.skip_taskbar) << "only once per minimise";
}

TEST(Aquarium, DockAndNotesRoundTripThroughTheirFiles) {
    Drop d;
    ASSERT_TRUE(d.aq->install(false));
    EXPECT_TRUE(d.aq->dock_get().value().is_null());
    for (const json& v : {json("edge"), json(3.5), json(nullptr), json::parse(R"({"kind":"edge","side":"top"})")}) {
        ASSERT_TRUE(d.aq->dock_set(v));
        EXPECT_EQ(d.aq->dock_get().value(), v);
    }
    std::ofstream(d.dir.path() / kDockFile) << R"({"kind":"ed)";
    EXPECT_TRUE(d.aq->dock_get().value().is_null());
    ASSERT_TRUE(d.aq->notes_set(json::parse(R"([{"id":"n1","text":"hello"}])")));
    EXPECT_EQ(d.aq->notes_get().value()[0]["id"], "n1");
    EXPECT_EQ(d.aq->debug_state()["notes"][0]["text"], "hello");
    // Damaged notes are kept aside and the user hears of it once.
    std::ofstream(d.dir.path() / NotesStore::kFile) << R"([{"id":"n1","te)";
    EXPECT_TRUE(d.aq->notes_get().value().is_null());
    EXPECT_EQ(d.told, std::vector<std::string>{NotesStore::damaged_message(d.dir.path() / "aquarium-notes.json.broken")});
    EXPECT_EQ(*try_read_file(d.dir.path() / "aquarium-notes.json.broken"), R"([{"id":"n1","te)");
}

}  // namespace
}  // namespace tarnwick::gui::aquarium
