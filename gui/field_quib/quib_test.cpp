#include "gui/field_quib/quib.h"

#include "gui/commands/args.h"
#include "gui/field_quib/commands.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/eventually.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnwick::gui::field_quib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json frame_json(double x, double y, double w, double h) {
    return json{{"pid", 42}, {"app", "Notes"}, {"role", "TextField"}, {"elem_rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
}

TEST(QuibPlacement, WhichFieldsGetAQuib) {
    struct Case {
        const char* name;
        json patch;
        double scale;
        bool eligible;
    } cases[] = {
        {"a text field", json::object(), 1, true},
        {"59 px wide", {{"elem_rect", {{"x", 500}, {"y", 100}, {"w", 59}, {"h", 30}}}}, 1, false},
        {"60 px wide", {{"elem_rect", {{"x", 500}, {"y", 100}, {"w", 60}, {"h", 30}}}}, 1, true},
        {"89 x 21 at scale 1.5", {{"elem_rect", {{"x", 500}, {"y", 100}, {"w", 89}, {"h", 21}}}}, 1.5, false},
        {"90 x 21 at scale 1.5", {{"elem_rect", {{"x", 500}, {"y", 100}, {"w", 90}, {"h", 21}}}}, 1.5, true},
        {"no process", {{"pid", 0}}, 1, false},
        {"pid of the wrong type", {{"pid", "42"}}, 1, false},
        {"no rectangle", {{"elem_rect", nullptr}}, 1, false},
        {"static text", {{"role", "StaticText"}}, 1, false},
        {"a button", {{"role", "PushButton"}}, 1, false},
        {"a password field", {{"password", true}}, 1, false},
        {"browser chrome", {{"browser_chrome", true}}, 1, false},
        {"address bar", {{"descriptor", "Address and search bar"}}, 1, false},
        {"visual studio code", {{"app", "Visual Studio Code"}}, 1, false},
        {"pycharm", {{"app", "pycharm"}}, 1, false},
        {"vs code by process", {{"app", "code"}}, 1, false},
        {"vs code flatpak", {{"app", "com.visualstudio.code"}}, 1, false},
        {"gnome builder", {{"app", "gnome-builder"}}, 1, false},
        {"gedit", {{"app", "gedit"}}, 1, true},
        {"code assistant", {{"app", "Code Assistant"}}, 1, true},
        {"web area without caret", {{"role", "document web"}, {"app", "Thunderbird"}}, 1, false},
    };
    for (const auto& c : cases) {
        auto j = frame_json(500, 100, 300, 30);
        j.merge_patch(c.patch);
        EXPECT_EQ(eligible_placement(api::read_focus_frame(j), c.scale).has_value(), c.eligible) << c.name;
    }
}

TEST(QuibPlacement, AnchorPoint) {
    struct Case {
        const char* name;
        json patch;
        double x, y;
    } cases[] = {
        {"empty low field: middle", {{"char_count", 0}, {"elem_rect", {{"x", 500}, {"y", 100}, {"w", 300}, {"h", 40}}}}, 472, 120},
        {"empty tall field: near the top", {{"char_count", 0}, {"elem_rect", {{"x", 500}, {"y", 100}, {"w", 300}, {"h", 60}}}}, 472, 115},
        {"caret inside: its middle", {{"char_count", 5}, {"caret_rect", {{"x", 520}, {"y", 150}, {"w", 2}, {"h", 20}}}}, 472, 160},
        {"caret far away, tall", {{"char_count", 5}, {"caret_rect", {{"x", 20}, {"y", 900}, {"w", 2}, {"h", 20}}}}, 472, 115},
        {"tall, in kitty", {{"char_count", 5}, {"app", "kitty"}}, 472, 284},
        {"tall, in a VTE terminal", {{"char_count", 5}, {"app", "gnome-terminal-server"}}, 472, 284},
        {"tall, caret at the end", {{"char_count", 5}, {"caret_at_end", true}}, 472, 284},
        {"anchor rectangle", {{"anchor_rect", {{"x", 600}, {"y", 0}, {"w", 1}, {"h", 1}}}}, 572, 115},
        {"chatgpt app", {{"app", "ChatGPT"}}, 422, 115},
        {"chatgpt subdomain", {{"domain", "eu.chatgpt.com"}}, 422, 115},
        {"same letters, no dot", {{"domain", "notchatgpt.com"}}, 472, 115},
    };
    for (const auto& c : cases) {
        auto j = frame_json(500, 100, 300, 200);
        j.merge_patch(c.patch);
        auto p = eligible_placement(api::read_focus_frame(j), 1);
        ASSERT_TRUE(p) << c.name;
        EXPECT_DOUBLE_EQ(p->anchor_x, c.x) << c.name;
        EXPECT_DOUBLE_EQ(p->anchor_y, c.y) << c.name;
    }
    // A web area counts with a caret up to 24 px outside the element.
    auto web = json{{"pid", 7}, {"app", "Thunderbird"}, {"role", "document web"}, {"descriptor", "Write a message"},
                    {"elem_rect", {{"x", 500}, {"y", 100}, {"w", 300}, {"h", 200}}}};
    web["caret_rect"] = {{"x", 476}, {"y", 150}, {"w", 2}, {"h", 20}};
    EXPECT_TRUE(eligible_placement(api::read_focus_frame(web), 1));
    web["caret_rect"]["x"] = 475;
    EXPECT_FALSE(eligible_placement(api::read_focus_frame(web), 1));
}

TEST(QuibPlacement, WindowFrameOnTheMonitor) {
    const MonitorInfo m{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
    // A field away from the anchors: the corners are clamped to the screen.
    auto at = [](double x, double y) { return QuibPlacement{600, 400, 100, 30, x, y, 1, 1}; };
    // A field at the screen's left edge, 10 px in, its quib 28 px left of
    // it; 1700 px wide, no room at its right either.
    auto edge = [](double w, double y) { return QuibPlacement{10, y - 15, w, 300, -18, y, 1, 1}; };
    struct Case {
        const char* name;
        QuibPlacement p;
        std::optional<MonitorInfo> mon;
        bool grow;
        ScreenRect expected;
    } cases[] = {
        {"top-left corner clamped", at(5, 5), m, false, {8, 8, 36, 30}},
        {"bottom-right corner clamped", at(1915, 1075), m, false, {1876, 1042, 36, 30}},
        {"centred on the anchor", at(500, 300), m, false, {482, 285, 36, 30}},
        {"grows upwards with room", at(500, 300), m, true, {482, 257, 36, 58}},
        {"no room: does not grow", at(500, 33), m, true, {482, 18, 36, 30}},
        {"no monitor: unclamped", at(5, 5), std::nullopt, false, {-13, -10, 36, 30}},
        // Clamped onto the screen it would cover the text's start.
        {"no room at the left: beside the right edge", edge(900, 300), m, false, {920, 285, 36, 30}},
        {"no room either side: above the field", edge(1890, 300), m, false, {8, 253, 36, 30}},
    };
    for (const auto& c : cases) {
        const auto f = quib_frame(c.p, c.mon, 1, c.grow);
        EXPECT_EQ((ScreenRect{f.at.x, f.at.y, f.width, f.height}), c.expected) << c.name;
    }
}

TEST(QuibPlacement, SameFieldWithinThreePixelsTimesScale) {
    const QuibPlacement a{100, 100, 300, 30, 0, 0, 1, 9};
    auto moved = [&](double dx, double scale, std::int32_t pid) {
        auto b = a;
        b.field_x += dx;
        b.scale = scale;
        b.pid = pid;
        return b;
    };
    EXPECT_TRUE(same_field(a, moved(2, 1, 9)));
    EXPECT_TRUE(same_field(a, moved(3, 1, 9)));
    EXPECT_FALSE(same_field(a, moved(4, 1, 9)));
    EXPECT_TRUE(same_field(a, moved(4, 2, 9)));
    EXPECT_FALSE(same_field(a, moved(0, 1, 10)));
    EXPECT_FALSE(same_field(std::nullopt, a));
}

// A desktop with one monitor and the quib's window, recording what was done.
class FakeWindows : public WindowControl {
public:
    std::mutex m;
    bool shown = false;
    ScreenRect rect{};
    bool exists(const std::string& l) override { return l == kWindowLabel; }
    // As the toolkit does: a hidden window shown again comes back where it
    // was last shown, whatever it was moved to meanwhile.
    Result<void> show(const std::string&, bool) override {
        std::lock_guard l(m);
        if (!shown && last_shown) rect = *last_shown;
        shown = true;
        return {};
    }
    Result<void> hide(const std::string&) override {
        std::lock_guard l(m);
        if (shown) last_shown = rect;
        shown = false;
        return {};
    }
    std::optional<ScreenRect> last_shown;
    bool lose_next_move = false;
    Result<void> set_keep_above(const std::string&, bool) override { return {}; }
    Result<void> raise(const std::string&) override { return {}; }
    Result<void> set_skip_taskbar(const std::string&, bool) override { return {}; }
    Result<void> set_focusable(const std::string&, bool) override { return {}; }
    std::atomic<bool> ignoring{false};
    Result<void> set_ignore_pointer(const std::string&, bool on) override {
        ignoring = on;
        return {};
    }
    Result<void> set_hit_rects(const std::string&, const std::optional<std::vector<ScreenRect>>&) override { return {}; }
    Result<void> set_position(const std::string&, ScreenPoint, Units) override { return {}; }
    Result<void> set_size(const std::string&, int, int, Units) override { return {}; }
    Result<void> set_frame(const std::string&, ScreenRect f) override {
        std::lock_guard l(m);
        if (std::exchange(lose_next_move, false)) {
            f.x = rect.x;
            f.y = rect.y;
        }
        rect = f;
        ++frames;
        return {};
    }
    int frames_set() {
        std::lock_guard l(m);
        return frames;
    }
    int frames = 0;
    Result<ScreenRect> frame(const std::string&) override {
        std::lock_guard l(m);
        return rect;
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
    std::optional<NativeWindow> front;
    std::optional<NativeWindow> foreground() override { return front; }
    std::optional<NativeWindow> native(const std::string&) override { return std::nullopt; }
    bool is_own_window(NativeWindow w) override { return w == kOwnWindow; }
    static constexpr NativeWindow kOwnWindow = 0x4a00007;
    bool force_foreground(NativeWindow) override { return false; }
    Result<void> take_keyboard_focus(const std::string&) override { return {}; }
    bool is_shown() {
        std::lock_guard l(m);
        return shown;
    }
    MonitorInfo mon{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
};

struct Rig {
    FakeWindows windows;
    Workers workers{"quib-test"};
    std::mutex m;
    std::vector<std::string> events;
    std::vector<std::pair<QuibPress, std::int32_t>> presses;
    json reply = frame_json(500, 100, 300, 30);
    bool daemon_up = true, rewriting = false;
    int probed = 0;
    int fail_probes = 0;  // the next probes that fail, whatever daemon_up says
    int fieldless_probes = 0;  // the next probes that find no field focused
    std::function<void(std::stop_token)> hold_probe;  // runs first in each probe, unlocked
    bool client_made = true;  // false: the daemon client cannot be made
    std::optional<std::chrono::milliseconds> idle;
    int idle_asks = 0;
    std::atomic<bool> dictating{false};
    int probes() {
        std::lock_guard l(m);
        return probed;
    }
    std::unique_ptr<FieldQuib> quib;
    // The quib's clock runs with the monotonic one, stepped `ahead` of it.
    std::atomic<std::chrono::steady_clock::rep> ahead{0};
    void step(std::chrono::milliseconds by) {
        ahead += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    }
    Rig() {
        QuibDeps d;
        d.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(ahead.load()); };
        d.windows = [this] { return &windows; };
        d.emit = [this](const std::string& e, const json& p) {
            std::lock_guard l(m);
            events.push_back(p.is_null() ? e : e + " " + p.dump());
        };
        d.onboarding_complete = [] { return true; };
        d.model_access = [] { return true; };
        d.rewrite_running = [this] { return rewriting; };
        d.probe = [this](std::stop_token stop) -> Result<json> {
            if (hold_probe) hold_probe(stop);
            std::lock_guard l(m);
            ++probed;
            if (fail_probes > 0) {
                --fail_probes;
                return fail("connection refused");
            }
            if (!client_made) return fail("settings unreadable: config.json: bad JSON", kClientUnavailable);
            if (!daemon_up) return fail("connection refused");
            if (fieldless_probes > 0) {
                --fieldless_probes;
                return json::object();
            }
            return reply;
        };
        d.idle_for = [this]() -> std::optional<std::chrono::milliseconds> {
            std::lock_guard l(m);
            ++idle_asks;
            return idle;
        };
        d.dictation_active = [this] { return dictating.load(); };
        d.hand_over = [this](QuibPress p, std::int32_t pid) {
            std::lock_guard l(m);
            presses.emplace_back(p, pid);
        };
        d.workers = &workers;
        quib = std::make_unique<FieldQuib>(std::move(d));
    }
    ~Rig() { workers.stop_and_join(); }
    std::vector<std::string> taken() {
        std::lock_guard l(m);
        return std::exchange(events, {});
    }
};

// The page's and the settings switch's commands, through the table the
// program serves them from.
TEST(FieldQuibCommands, TheSwitchTheMenuAndThePresses) {
    Rig r;
    CommandTable cmds;
    register_quib_commands(cmds, [&] { return r.quib.get(); });
    const auto call = [&](const std::string& name, const json& args) {
        CommandContext ctx;
        ctx.command = name;
        const auto* h = cmds.find(name);
        EXPECT_NE(h, nullptr) << name;
        return h ? (*h)(args, ctx) : Result<json>(json());
    };
    ASSERT_TRUE(call("field_quib_ready", json::object()));
    r.quib->round();
    ASSERT_TRUE(r.quib->test_snapshot()["show"]);
    r.taken();

    // The menu icons: none on this desktop, for any kind; `kind` is needed.
    for (const char* kind : {"hide", "off", ""}) EXPECT_EQ(call("quib_menu_icon", {{"kind", kind}}), json(nullptr)) << kind;
    const auto no_kind = call("quib_menu_icon", json::object());
    ASSERT_FALSE(no_kind);
    EXPECT_EQ(no_kind.error().message(), args::missing_key_error("quib_menu_icon", "kind"));
    EXPECT_FALSE(call("quib_menu_icon", {{"kind", 3}}));

    // An open menu takes the hover away; a closed one changes nothing.
    ASSERT_TRUE(call("field_quib_hover", {{"hovering", true}}));
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], true);
    ASSERT_TRUE(call("field_quib_set_menu_open", {{"open", false}}));
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], true);
    ASSERT_TRUE(call("field_quib_set_menu_open", {{"open", true}}));
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], false);
    EXPECT_FALSE(call("field_quib_set_menu_open", json::object()));
    r.taken();

    // The switch: off hides the quib fast; on only sets the flag.
    ASSERT_TRUE(call("set_field_quib_enabled", {{"enabled", false}}));
    EXPECT_EQ(call("get_field_quib_enabled", json::object()), json(false));
    EXPECT_EQ(r.taken(), std::vector<std::string>{R"(tarnwick:field-quib-hide {"fast":true})"});
    ASSERT_TRUE(call("set_field_quib_enabled", {{"enabled", true}}));
    EXPECT_EQ(call("get_field_quib_enabled", json::object()), json(true));
    EXPECT_TRUE(r.taken().empty());
    EXPECT_FALSE(call("set_field_quib_enabled", {{"enabled", "yes"}}));
    EXPECT_EQ(call("get_field_quib_enabled", json::object()), json(true));

    // A press takes no arguments; extra keys are no harm.
    r.quib->round();
    ASSERT_TRUE(r.quib->test_snapshot()["show"]);
    ASSERT_TRUE(call("field_quib_held", {{"extra", 1}}));
    std::lock_guard l(r.m);
    ASSERT_EQ(r.presses.size(), 1u);
    EXPECT_EQ(r.presses[0].first, QuibPress::Hold);
}

TEST(FieldQuib, ShowsFollowsJumpsAndHides) {
    Rig r;
    // The page is not ready: the show event waits for it, then comes once.
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_TRUE(r.windows.is_shown());
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 100, 36, 30}));
    EXPECT_TRUE(r.taken().empty());
    EXPECT_EQ(r.quib->test_snapshot()["page_ready"], false);
    r.quib->mark_ready();
    EXPECT_EQ(r.taken(), std::vector<std::string>{"tarnwick:field-quib-show"});
    EXPECT_EQ(r.quib->test_snapshot()["page_ready"], true);
    r.quib->mark_ready();
    EXPECT_TRUE(r.taken().empty());

    // The same answer again: no window call at all.
    const int frames = r.windows.frames_set();
    r.quib->round();
    r.quib->round();
    EXPECT_EQ(r.windows.frames_set(), frames);

    // A 2 px move follows the field; a 4 px one is another field: the quib
    // leaves fast and shows there the next round.
    r.reply["elem_rect"]["y"] = 102;
    r.quib->round();
    EXPECT_EQ(r.windows.rect.y, 102);
    EXPECT_TRUE(r.taken().empty());
    r.reply["elem_rect"]["y"] = 106;
    r.quib->round();
    EXPECT_EQ(r.taken(), std::vector<std::string>{R"(tarnwick:field-quib-hide {"fast":true})"});
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
    r.quib->round();
    EXPECT_EQ(r.taken(), std::vector<std::string>{"tarnwick:field-quib-show"});
    EXPECT_EQ(r.windows.rect.y, 106);
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);

    // Hovered, the window grows upwards for the pen. Here the window
    // manager loses the move (the window grows downwards, its pen over the
    // spot the pointer is on): the next round sees it and moves it again.
    r.windows.lose_next_move = true;
    r.quib->set_hover(true);
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 106, 36, 58}));
    r.quib->round();
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 78, 36, 58}));
    const int placed = r.windows.frames_set();
    r.quib->round();
    r.quib->round();
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 78, 36, 58}));
    EXPECT_EQ(r.windows.frames_set(), placed);
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], true);
    r.quib->set_hover(false);
    r.quib->round();
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 106, 36, 30}));
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], false);
    r.taken();

    // A password field: hidden slowly; the window goes once the page faded.
    r.reply["password"] = true;
    EXPECT_EQ(r.quib->round(), 600ms);
    EXPECT_EQ(r.taken(), std::vector<std::string>{R"(tarnwick:field-quib-hide {"fast":false})"});
    for (int i = 0; i < 100 && r.windows.is_shown(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.windows.is_shown());
    auto snap = r.quib->test_snapshot();
    EXPECT_EQ(snap.dump(), R"({"show":false,"center":null,"size":[36.0,30.0],"hovered":false,"page_ready":true,"run_active":false,"shield_clicks":0,"activated_tarnwick":false,"enabled":true,"taps":0,"dictation_shape":false,"dictation_shapes":0})");

    // Shown again at another field: the window stands there, not where it
    // was last shown.
    r.reply.erase("password");
    r.reply["elem_rect"]["y"] = 300;
    r.quib->round();
    EXPECT_TRUE(r.windows.is_shown());
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 300, 36, 30}));
    EXPECT_EQ(r.quib->test_snapshot()["center"], json::array({472.0, 315.0}));

    // The daemon goes away: hidden, slow rounds; a rewrite running: gated.
    r.reply.erase("password");
    r.daemon_up = false;
    EXPECT_EQ(r.quib->round(), 2500ms);
    r.daemon_up = true;
    r.rewriting = true;
    EXPECT_EQ(r.quib->round(), 450ms);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
}

// In a launch that runs the aquarium, the quib keeps away while the drop (a
// window of this program) is in front, without asking the daemon, and the
// round is a gated one (a long one when focus events are heard); another
// program's window in front, or none, changes nothing.
TEST(FieldQuib, TheAquariumInFrontKeepsTheQuibAway) {
    Rig r;
    r.quib->mark_ready();
    r.windows.front = 0x3200011;
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    r.quib->set_aquarium_installed(true);
    r.windows.front = FakeWindows::kOwnWindow;
    const int probed = r.probes();
    EXPECT_EQ(r.quib->round(), 450ms);
    EXPECT_EQ(r.probes(), probed);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
    r.windows.front = 0x3200011;
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    r.windows.front.reset();
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    EXPECT_EQ(r.probes(), probed + 2);
    // With focus events heard, the drop in front waits for one (or a long
    // rest) instead of looking at the front window twice a second.
    r.quib->hear_focus_events();
    r.windows.front = FakeWindows::kOwnWindow;
    EXPECT_EQ(r.quib->round(), kFocusEventRest);
    EXPECT_EQ(r.probes(), probed + 2);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
}

// This program's own window in front holds no field for the quib (the daemon
// answers an empty frame for it): the quib leaves as it would for that
// answer, without the daemon asked; with focus events heard the next look
// waits for one (or a long rest), else it comes as after no field. Another
// program's window in front is asked about again.
TEST(FieldQuib, OwnWindowInFrontIsNotAskedAbout) {
    for (bool heard : {false, true}) {
        Rig r;
        r.quib->mark_ready();
        if (heard) r.quib->hear_focus_events();
        r.windows.front = 0x3200011;
        EXPECT_EQ(r.quib->round(), 300ms);
        EXPECT_TRUE(r.quib->test_snapshot()["show"]);
        r.taken();
        r.windows.front = FakeWindows::kOwnWindow;
        EXPECT_EQ(r.quib->round(), heard ? kFocusEventRest : 600ms);
        EXPECT_EQ(r.quib->round(), heard ? kFocusEventRest : 600ms);
        EXPECT_EQ(r.probes(), 1);
        EXPECT_EQ(r.taken(), std::vector<std::string>{R"(tarnwick:field-quib-hide {"fast":false})"});
        EXPECT_FALSE(r.quib->test_snapshot()["show"]);
        for (int i = 0; i < 100 && r.windows.is_shown(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(r.windows.is_shown());
        r.windows.front = 0x3200011;
        EXPECT_EQ(r.quib->round(), 300ms);
        EXPECT_EQ(r.probes(), 2);
        EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    }
}

// Each outage is warned about once, by the step that failed: the client that
// could not be made, or the daemon that did not answer. The quib stays hidden
// and the rounds slow while it lasts; the first answer after it says nothing.
TEST(FieldQuib, AnOutageIsWarnedOnceByWhatFailed) {
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level l, std::string_view target,
                                                                   std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::field_quib" && l == log::Level::warn) lines.emplace_back(m);
    });
    Rig r;
    r.quib->mark_ready();
    r.client_made = false;
    EXPECT_EQ(r.quib->round(), 2500ms);
    EXPECT_EQ(r.quib->round(), 2500ms);
    r.client_made = true;
    r.daemon_up = false;
    EXPECT_EQ(r.quib->round(), 2500ms);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
    r.daemon_up = true;
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    r.daemon_up = false;
    EXPECT_EQ(r.quib->round(), 2500ms);
    EXPECT_EQ(r.quib->round(), 2500ms);
    // Still the same outage when the client then cannot be made either.
    r.client_made = false;
    EXPECT_EQ(r.quib->round(), 2500ms);
    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "field quib: daemon client unavailable: settings unreadable: config.json: bad JSON",
                         "field quib: focus probe failed (daemon down?): connection refused"}));
}

// With no field focused the loop looks every 600 ms, unless the desktop's
// focus events reach it: then it waits for them, with a look after a long
// rest left for a change no event told. A focused field keeps the quick
// pace either way.
TEST(FieldQuib, WithFocusEventsHeardNoFieldMeansWaitingForThem) {
    struct Case {
        bool heard, field;
        std::chrono::milliseconds wait;
    } cases[] = {{false, false, 600ms}, {true, false, kFocusEventRest}, {false, true, 300ms}, {true, true, 300ms}};
    for (const auto& c : cases) {
        Rig r;
        r.quib->mark_ready();
        if (c.heard) r.quib->hear_focus_events();
        if (!c.field) r.reply["password"] = true;
        EXPECT_EQ(r.quib->round(), c.wait) << c.heard << " " << c.field;
        EXPECT_EQ(r.quib->test_snapshot()["show"], c.field) << c.heard << " " << c.field;
        EXPECT_EQ(r.windows.is_shown(), c.field) << c.heard << " " << c.field;
    }
}

// A program just come to the front whose tree is not on the bus yet: its
// field's focus event went before it and is never heard, so its window is
// looked at again every 600 ms for 10 s before the long rest; its field,
// once it shows, gets the quib. Another window in front starts the looks
// over; no window in front waits for the events at once.
TEST(FieldQuib, AWindowNewlyInFrontWithoutAFieldYetIsLookedAtAgainAWhile) {
    Rig r;
    r.quib->mark_ready();
    r.quib->hear_focus_events();
    r.windows.front = 0x3200011;
    r.fieldless_probes = 3;
    EXPECT_EQ(r.quib->round(), 600ms);
    r.step(4s);
    EXPECT_EQ(r.quib->round(), 600ms);
    r.step(6s);
    EXPECT_EQ(r.quib->round(), kFocusEventRest);  // 10 s on: the tree never came
    r.windows.front = 0x3400002;
    r.fieldless_probes = 1;
    EXPECT_EQ(r.quib->round(), 600ms);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
    EXPECT_EQ(r.quib->round(), 300ms);  // its tree is up: the field is found
    EXPECT_TRUE(r.quib->test_snapshot()["show"]);
    r.windows.front.reset();
    r.fieldless_probes = 1;
    EXPECT_EQ(r.quib->round(), kFocusEventRest);
}

TEST(FieldQuib, TheLoopRestsLongerOnlyAfterHalfAMinuteWithoutInput) {
    struct Case {
        std::optional<std::chrono::milliseconds> idle;
        bool dictating;
        std::chrono::milliseconds since_wait;
        bool rests;
    } cases[] = {
        {std::nullopt, false, 0ms, false},  // no idle time to be had
        {29999ms, false, 0ms, false},
        {30s, false, 0ms, true},
        {30s, false, 2999ms, true},
        {30s, false, 3s, false},  // at most 3 s more
        {10min, true, 0ms, false},  // a dictation keeps the pace
    };
    for (const auto& c : cases)
        EXPECT_EQ(rests_longer(c.idle, c.dictating, c.since_wait), c.rests)
            << (c.idle ? c.idle->count() : -1) << " " << c.dictating << " " << c.since_wait.count();
}

// While the user dictates, the window grows upwards (the quib's bottom
// where it was) to hold the bubbles that rise above the quib, and the pen
// stays away; the next round keeps the size.
TEST(FieldQuib, WhileDictatingTheWindowGrowsUpwardsForTheBubbles) {
    Rig r;
    EXPECT_EQ(r.quib->round(), 300ms);
    r.quib->mark_ready();
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 100, 36, 30}));
    r.dictating = true;
    EXPECT_EQ(r.quib->round(), 300ms);
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 72, 36, 58}));
    const int placed = r.windows.frames_set();
    r.quib->round();
    EXPECT_EQ(r.windows.rect, (ScreenRect{454, 72, 36, 58}));
    EXPECT_EQ(r.windows.frames_set(), placed);
    r.quib->set_hover(true);
    EXPECT_EQ(r.quib->test_snapshot()["hovered"], false);
    EXPECT_EQ(r.taken(), std::vector<std::string>{"tarnwick:field-quib-show"});
}

// The dictation shape (click-through, room for bubbles) lingers a moment
// after the session and must then go, even where the loop would otherwise
// rest long (focus events heard, no field focused): the end
// of the session wakes the loop once, and the look that follows it comes
// while the shape still lingers.
TEST(FieldQuib, TheDictationShapeGoesSoonAfterTheSessionEvenWhereTheLoopRestsLong) {
    Rig r;
    r.quib->mark_ready();
    r.quib->hear_focus_events();
    {
        std::lock_guard l(r.m);
        r.reply["password"] = true;
        r.idle = 1s;
    }
    ASSERT_EQ(r.quib->round(), kFocusEventRest);
    r.dictating = true;
    std::jthread loop([&](std::stop_token st) { r.quib->track(st); });
    auto within = [&](bool want, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (r.windows.ignoring.load() != want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return r.windows.ignoring.load() == want;
    };
    r.quib->wake();  // as the session's start event does
    ASSERT_TRUE(within(true, 10s));
    r.dictating = false;
    r.quib->wake();  // as the session's end event does
    EXPECT_TRUE(within(false, 10s)) << "the shape stayed after its session";
    loop.request_stop();
    r.quib->wake();
}

// A probe the daemon is slow to answer, or one retried while the daemon
// goes away at the program's end, hears the loop's stop: the loop ends
// then, not when the probe gives up.
TEST(FieldQuib, AProbeUnderWayEndsWithTheLoop) {
    Rig r;
    r.quib->mark_ready();
    std::atomic<bool> probing = false, stopped_in_probe = false;
    r.hold_probe = [&](std::stop_token stop) {
        probing = true;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        stopped_in_probe = stop.stop_requested();
    };
    std::jthread loop([&](std::stop_token st) { r.quib->track(st); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!probing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probing) << "the loop never probed";
    loop.request_stop();
    r.quib->wake();
    loop.join();
    EXPECT_TRUE(stopped_in_probe) << "the probe ran on past the loop's stop";
}

// A focus event wakes the loop at once, and it looks again a moment later:
// a field that takes the focus just after the event is found though the
// round's own wait (with focus events heard and no field, a rest of
// minutes) is far from over.
TEST(FieldQuib, AFocusEventIsFollowedUpQuickly) {
    Rig r;
    r.quib->mark_ready();
    // Focus events heard and no field focused: the loop's own next round is
    // a long rest away, so only the wake and the look after it can show
    // the quib before the wait below gives up.
    r.quib->hear_focus_events();
    {
        std::lock_guard l(r.m);
        r.fieldless_probes = 1;
        r.idle = 5s;
    }
    std::jthread loop([&](std::stop_token st) { r.quib->track(st); });
    ASSERT_TRUE(testing::eventually([&] { return r.probes() == 1; }));
    // The focus event comes before the field is to be had: the round it
    // starts finds nothing, the look that follows it finds the field.
    {
        std::lock_guard l(r.m);
        r.fieldless_probes = 1;
    }
    r.quib->wake();
    static_assert(kFocusEventRest > testing::kDaemonPatience);
    ASSERT_TRUE(testing::eventually([&] { return r.quib->test_snapshot()["show"].get<bool>(); }))
        << "probes: " << r.probes();
    EXPECT_GE(r.probes(), 3);
    loop.request_stop();
}

// With the user away the loop rests between rounds and asks the idle time
// once per rest, not over and over while it lasts; a key press (handed on
// as a wake) ends the rest at once.
TEST(FieldQuib, AtRestTheIdleTimeIsAskedOncePerRestAndAWakeEndsIt) {
    Rig r;
    r.quib->mark_ready();
    {
        std::lock_guard l(r.m);
        r.idle = 10min;
    }
    std::jthread loop([&](std::stop_token st) { r.quib->track(st); });
    auto wait_probes = [&](int n) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (r.probes() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return r.probes() >= n;
    };
    ASSERT_TRUE(wait_probes(1));
    int asks_before = 0;
    {
        std::lock_guard l(r.m);
        asks_before = r.idle_asks;
    }
    // Two whole rounds with their rests: the round's wait, then up to 3 s more.
    ASSERT_TRUE(wait_probes(3));
    {
        std::lock_guard l(r.m);
        EXPECT_LE(r.idle_asks - asks_before, 6) << "the idle time was asked all through the rest";
    }
    // A press in the middle of a rest: the next round follows at once.
    const int before = r.probes();
    r.quib->wake();
    ASSERT_TRUE(wait_probes(before + 1));
    loop.request_stop();
}

TEST(FieldQuib, PressesDoubleTapAndSwallowedClicks) {
    Rig r;
    r.quib->round();
    r.quib->mark_ready();
    r.taken();
    // A tap hands the press over with the field's pid; a second tap within
    // 450 ms still counts though the quib is hidden.
    r.quib->handle_press(QuibPress::Tap);
    r.quib->quib_run_started();
    r.quib->handle_press(QuibPress::Tap);
    ASSERT_EQ(r.presses.size(), 2u);
    EXPECT_EQ(r.presses[0], (std::pair{QuibPress::Tap, 42}));
    EXPECT_EQ(r.presses[1], (std::pair{QuibPress::Tap, 42}));
    EXPECT_EQ(r.quib->test_snapshot()["taps"], 2);
    // Gated for 1.5 s after a press.
    EXPECT_EQ(r.quib->round(), 450ms);
    // Later clicks while the quib's rewrite runs are swallowed and counted.
    r.step(500ms);
    r.quib->handle_press(QuibPress::Tap);
    r.quib->handle_press(QuibPress::Hold);
    EXPECT_EQ(r.presses.size(), 2u);
    EXPECT_EQ(r.quib->test_snapshot()["shield_clicks"], 2);
    EXPECT_EQ(r.quib->test_snapshot()["run_active"], true);
    EXPECT_EQ(r.quib->test_snapshot()["taps"], 2);
    r.quib->quib_run_ended();
    // With nothing shown and no press window a press is dropped.
    r.quib->handle_press(QuibPress::Pen);
    EXPECT_EQ(r.presses.size(), 2u);
    // Switched off: hidden at once and kept hidden.
    EXPECT_EQ(r.quib->test_snapshot()["enabled"], true);
    r.quib->set_enabled(false);
    EXPECT_EQ(r.quib->round(), 2500ms);
    EXPECT_FALSE(r.quib->test_snapshot()["show"]);
    EXPECT_EQ(r.quib->test_snapshot()["enabled"], false);
}

}  // namespace
}  // namespace tarnwick::gui::field_quib
