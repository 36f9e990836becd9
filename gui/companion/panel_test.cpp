#include "gui/companion/panel.h"

#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <mutex>

#include <gtest/gtest.h>

#include "base/workers.h"
#include "gui/commands/args.h"
#include "gui/companion/window_commands.h"
#include "testing/eventually.h"

namespace tarnwick::gui::companion_panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A desktop of monitors with the one panel window, recording what was done.
class FakeWindows : public WindowControl {
public:
    std::vector<MonitorInfo> mons{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
    ScreenPoint cursor{960, 540};
    bool window = true, shown = false, focused = false;
    ScreenRect rect{0, 0, 588, 333};
    std::vector<ScreenRect> placements;
    // The position picker's window: made on request, never focused by showing.
    bool overlay = false, overlay_shown = false, overlay_ignores = false, overlay_focused = false;
    bool overlay_fails_to_show = false;
    ScreenRect overlay_rect{};
    // The `companion` window, when there is one, on the monitor `companion_monitor`.
    std::optional<ScreenRect> companion;
    std::size_t companion_monitor = 0;
    bool pointer_readable = true;
    std::map<std::string, std::pair<int, int>> logical_sizes;
    // What was shown, hidden and raised, in order ("show position-overlay",
    // "raise companion-chat", ...): the stacking of the two windows.
    std::vector<std::string> stack_ops;
    std::mutex m;

    bool exists(const std::string& l) override {
        return (window && l == kChatWindow) || (overlay && l == kOverlayWindow) || (companion && l == kCompanionWindow);
    }
    Result<void> show(const std::string& l, bool activate) override {
        if (l == kOverlayWindow) {
            if (overlay_fails_to_show) return fail("no such window");
            stack_ops.push_back("show " + l);
            overlay_shown = true;
            overlay_focused = overlay_focused || activate;
            return {};
        }
        shown = true;
        focused = focused || activate;
        return {};
    }
    Result<void> hide(const std::string& l) override {
        (l == kOverlayWindow ? overlay_shown : shown) = false;
        if (l == kOverlayWindow) stack_ops.push_back("hide " + l);
        return {};
    }
    Result<void> set_keep_above(const std::string&, bool) override { return {}; }
    Result<void> raise(const std::string& l) override {
        if (!exists(l)) return fail("no window labelled " + l);
        stack_ops.push_back("raise " + l);
        return {};
    }
    Result<void> set_skip_taskbar(const std::string&, bool) override { return {}; }
    Result<void> set_focusable(const std::string&, bool) override { return {}; }
    Result<void> set_ignore_pointer(const std::string& l, bool ignore) override {
        if (l == kOverlayWindow) overlay_ignores = ignore;
        return {};
    }
    Result<void> set_hit_rects(const std::string&, const std::optional<std::vector<ScreenRect>>&) override { return {}; }
    Result<void> set_position(const std::string&, ScreenPoint at, Units) override {
        std::lock_guard l(m);
        rect.x = at.x, rect.y = at.y;
        return {};
    }
    Result<void> set_size(const std::string& label, int w, int h, Units u) override {
        std::lock_guard l(m);
        if (label != kChatWindow) {
            if (!exists(label) || u != Units::logical) return fail("no window labelled " + label);
            logical_sizes[label] = {w, h};
            return {};
        }
        rect.width = w, rect.height = h;
        return {};
    }
    Result<void> set_frame(const std::string& label, ScreenRect f) override {
        std::lock_guard l(m);
        if (label == kOverlayWindow) {
            overlay_rect = f;
            return {};
        }
        rect = f;
        placements.push_back(f);
        return {};
    }
    Result<ScreenRect> frame(const std::string& label) override {
        std::lock_guard l(m);
        if (label == kCompanionWindow) {
            if (!companion) return fail("no window labelled " + label);
            return *companion;
        }
        return rect;
    }
    Result<int> scale_factor(const std::string&) override { return 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string& label) override {
        return std::optional<MonitorInfo>(mons.at(label == kCompanionWindow ? companion_monitor : 0));
    }
    std::vector<MonitorInfo> monitors() override { return mons; }
    std::optional<MonitorInfo> primary_monitor() override { return mons.front(); }
    std::optional<MonitorInfo> monitor_at(ScreenPoint p) override {
        for (const auto& mo : mons)
            if (mo.bounds.contains(p)) return mo;
        return std::nullopt;
    }
    std::optional<ScreenPoint> pointer() override {
        if (!pointer_readable) return std::nullopt;
        return cursor;
    }
    std::optional<NativeWindow> foreground() override { return std::nullopt; }
    std::optional<NativeWindow> native(const std::string&) override { return 7; }
    bool is_own_window(NativeWindow) override { return true; }
    bool force_foreground(NativeWindow) override { return false; }
    Result<void> take_keyboard_focus(const std::string&) override {
        focused = true;
        return {};
    }
};

class Events : public HostServices {
public:
    void emit(const std::string& e, const json& p, const std::optional<std::string>& to) override {
        std::lock_guard l(m);
        list.emplace_back(e, p);
        targets.emplace_back(e, to.value_or("*"));
    }
    std::vector<std::string> targets_of(const std::string& name) {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (auto& [e, t] : targets)
            if (e == name) out.push_back(t);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> targets;
    // The pages that listen, by "window event"; what is for one page until
    // it listens waits, the last of each, by "window event".
    bool listening_in(const std::string& label, const std::string& e) const override {
        std::lock_guard l(m);
        return listens.count(label + " " + e) > 0;
    }
    void emit_when_heard(const std::string& e, const json& p, const std::string& to) override {
        std::lock_guard l(m);
        waiting[to + " " + e] = p;
    }
    std::set<std::string> listens;
    std::map<std::string, json> waiting;
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
    WindowControl* windows() override { return windows_; }
    WindowControl* windows_ = nullptr;
    std::vector<json> of(const std::string& name) {
        std::lock_guard l(m);
        std::vector<json> out;
        for (auto& [e, p] : list)
            if (e == name) out.push_back(p);
        return out;
    }
    mutable std::mutex m;
    std::vector<std::pair<std::string, json>> list;
};

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("companion-panel-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        make();
    }
    void TearDown() override { fs::remove_all(dir); }
    void make() {
        PanelDeps d;
        d.windows = &win;
        d.host = &events;
        events.windows_ = &win;
        d.visible = [this]() -> std::optional<bool> { return win.shown; };
        d.onboarding_done = [this] { return onboarded; };
        d.signed_in = [this] { return signed_in; };
        d.app_data = [this] { return dir; };
        d.make_overlay = [this] {
            ++overlays_made;
            win.overlay = overlay_page;
            return overlay_page;
        };
        d.working_monitor = [this] { return working; };
        d.drop.runs = [this] { return drop_runs; };
        d.drop.open = [this](const DropRequest& r) { to_drop.push_back(r); };
        d.drop.surface_state = [this](const std::string& s) { drop_states.push_back(s); };
        panel = std::make_shared<Panel>(std::move(d));
        register_panel_commands(table, panel);
    }
    Result<json> call(const std::string& name, const json& a = json::object(), const std::string& from = "companion-chat") {
        CommandContext ctx{name, from, &events};
        auto r = (*table.find(name))(a, ctx);
        panel->drain();
        return r;
    }
    std::string file(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    FakeWindows win;
    Events events;
    bool onboarded = true, signed_in = true;
    bool overlay_page = true;
    int overlays_made = 0;
    bool drop_runs = false;
    std::optional<MonitorInfo> working;
    std::vector<DropRequest> to_drop;
    std::vector<std::string> drop_states;
    std::shared_ptr<Panel> panel;
    CommandTable table;
};

// Where the desktop says which monitor the user works on (Wayland tells no
// program where the pointer is), the panel opens there.
TEST_F(PanelTest, TheChatOpensOnTheMonitorTheDesktopSaysTheUserWorksOn) {
    win.mons.push_back({"B", {1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 1});
    win.cursor = {10, 10};
    working = win.mons[1];
    make();
    panel->set_up();
    panel->open_chat(std::nullopt, false, "tray-open-aquarium");
    panel->drain();
    ASSERT_EQ(panel->state(), SlideState::expanded);
    // Flush against the top edge of B, centred there, not under the pointer.
    EXPECT_EQ(win.rect, (ScreenRect{1920 + (1280 - 736) / 2, 0, 736, 460}));
}

// The user goes to another output while the chat is open: the panel goes
// with them to the same edge there; hidden, it stays where it is and opens
// where the user is next.
TEST_F(PanelTest, TheOpenChatGoesWithTheUserToAnotherOutput) {
    win.mons.push_back({"B", {1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 1});
    working = win.mons[0];
    make();
    panel->set_up();
    panel->open_chat(std::nullopt, false, "tray-open-aquarium");
    panel->drain();
    ASSERT_EQ(panel->state(), SlideState::expanded);
    const ScreenRect on_a = win.rect;
    // Told again with the user where the panel is: nothing moves.
    panel->working_output_changed();
    panel->drain();
    EXPECT_EQ(win.rect, on_a);
    working = win.mons[1];
    panel->working_output_changed();
    panel->drain();
    EXPECT_EQ(win.rect, (ScreenRect{1920 + (1280 - 736) / 2, 0, 736, 460}));

    ASSERT_TRUE(call("companion_chat_set_state", {{"state", "hidden"}}));
    const ScreenRect hidden = win.rect;
    working = win.mons[0];
    panel->working_output_changed();
    panel->drain();
    EXPECT_EQ(win.rect, hidden);
    panel->open_chat(std::nullopt, false, "tray-open-aquarium");
    panel->drain();
    EXPECT_EQ(win.rect, on_a);
}

// On a loaded machine the main thread may answer a look at the windows too
// late, which reads as no window. The chat window, seen once, stays (the
// host never ends one): an open still shows it with the keyboard, and its
// request goes to the chat's page alone, not to the quib's as well.
TEST_F(PanelTest, AnOpenAfterTheWindowWasSeenIsNotLostToALateAnswer) {
    panel->set_up();
    win.window = false;  // every look from now on answers "none"
    panel->open_chat(std::nullopt, false, "tray-open-aquarium");
    panel->drain();
    EXPECT_EQ(panel->state(), SlideState::expanded);
    EXPECT_TRUE(win.shown);
    EXPECT_TRUE(win.focused);
    EXPECT_EQ(events.of("tarnwick:win-slide"), std::vector<json>{"open"});
    EXPECT_TRUE(events.of("tarnwick:open-chat").empty());
    std::lock_guard l(events.m);
    EXPECT_EQ(events.waiting.count("companion-chat tarnwick:open-chat"), 1u);
}

TEST_F(PanelTest, OpeningTheChatSlidesThePanelOutWithTheKeyboardAndTellsThePage) {
    panel->set_up();
    EXPECT_FALSE(win.shown);
    panel->open_chat(std::string("h\xC3\xA9llo"), true, "tray-open-aquarium");
    panel->drain();
    EXPECT_EQ(panel->state(), SlideState::expanded);
    EXPECT_TRUE(win.shown);
    EXPECT_TRUE(win.focused);
    // Flush against the top edge, centred, at the default size.
    EXPECT_EQ(win.rect, (ScreenRect{592, 0, 736, 460}));
    // It slid in from beyond the edge.
    ASSERT_FALSE(win.placements.empty());
    EXPECT_EQ(win.placements.back(), (ScreenRect{592, -460, 736, 460}));
    EXPECT_EQ(events.of("tarnwick:win-slide"), std::vector<json>{"open"});
    // To the chat window only (the quib's window would open a chat of its
    // own), and waiting for its page, which loads as the panel first opens.
    EXPECT_TRUE(events.of("tarnwick:open-chat").empty());
    {
        std::lock_guard l(events.m);
        EXPECT_EQ(events.waiting, (std::map<std::string, json>{
                                      {"companion-chat tarnwick:open-chat",
                                       {{"attachment", "h\xC3\xA9llo"}, {"attachment_private", true},
                                        {"source", "tray-open-aquarium"}}}}));
    }

    // Collapsing it announces the retract first and slides it to a sliver.
    ASSERT_TRUE(call("companion_chat_set_state", {{"state", "hidden"}}));
    EXPECT_EQ(events.of("tarnwick:will-retract").size(), 1u);
    EXPECT_FALSE(win.shown);
    EXPECT_EQ(win.rect.y, 4 - 460);
}

// The chat's page asks for the keyboard whenever a thread opens in it, also
// one it opens by itself (the welcome after onboarding): the keyboard goes to
// the chat only while the panel is open, never to a panel resting at its
// edge, which would take the keys from where the user types.
TEST_F(PanelTest, OnlyTheOpenChatTakesTheKeyboardItsPageAsksFor) {
    panel->set_up();
    panel->drain();
    struct Case {
        const char* state;
        bool card;
        bool takes;
    };
    for (const Case& c : {Case{"hidden", false, false}, Case{"peek", false, false}, Case{"peek", true, false},
                          Case{"expanded", false, true}}) {
        ASSERT_TRUE(call("companion_chat_set_state", {{"state", c.state}})) << c.state;
        ASSERT_TRUE(call("companion_chat_set_nudge_card_active", {{"active", c.card}})) << c.state;
        const bool shown = win.shown;
        win.focused = false;
        for (const char* name : {"companion_chat_make_key", "companion_make_key"}) {
            ASSERT_TRUE(call(name)) << name;
            EXPECT_EQ(win.focused, c.takes) << name << " in " << c.state << (c.card ? " with a card" : "");
            EXPECT_EQ(win.shown, shown || c.takes) << name << " in " << c.state;
            win.focused = false;
        }
    }
}

// The greeting after onboarding brings the panel out with the keyboard; a
// user who has asked for the quib's chat meanwhile keeps it: the panel stays
// in and its page is told nothing (the quib's chat closes when the panel
// comes out, and the user's first question would go with it).
TEST_F(PanelTest, TheGreetingLeavesTheUserInTheQuibsChat) {
    panel->set_up();
    panel->drain();
    ASSERT_TRUE(call("companion_set_quib_chat_open", {{"open", true}}, "companion"));
    ASSERT_TRUE(panel->come_out_to_greet());
    panel->drain();
    EXPECT_EQ(panel->state(), SlideState::hidden);
    EXPECT_FALSE(win.shown);
    EXPECT_FALSE(win.focused);
    EXPECT_TRUE(events.of("tarnwick:win-slide").empty());

    // Once the quib's chat has closed, the next greeting comes out.
    ASSERT_TRUE(call("companion_set_quib_chat_open", {{"open", false}}, "companion"));
    ASSERT_TRUE(panel->come_out_to_greet());
    panel->drain();
    EXPECT_EQ(panel->state(), SlideState::expanded);
    EXPECT_TRUE(win.shown);
    EXPECT_TRUE(win.focused);
    EXPECT_EQ(events.of("tarnwick:win-slide"), std::vector<json>{"open"});
}

TEST_F(PanelTest, InALaunchOfTheDropEveryRequestForTheChatGoesToTheDrop) {
    panel->set_up();
    panel->drain();
    const auto placed = win.placements.size();
    drop_runs = true;
    panel->open_chat(std::string("captured"), true, "double_tap");
    panel->open_chat_prefill("book the room", "fn_voice_chat");
    ASSERT_TRUE(call("companion_chat_open_focused", {{"durationMs", 300}}));
    for (const char* state : {"expanded", "hidden", "peek", "PEEK"}) ASSERT_TRUE(call("companion_chat_set_state", {{"state", state}}));
    ASSERT_TRUE(call("companion_chat_rollup"));
    ASSERT_TRUE(call("companion_chat_rolldown"));
    panel->drain();

    auto row = [](const DropRequest& r) {
        return json{r.prefill ? json(*r.prefill) : json(), r.auto_send, r.attachment ? json(*r.attachment) : json(),
                    r.attachment_private, r.source ? json(*r.source) : json()};
    };
    std::vector<json> got;
    for (const auto& r : to_drop) got.push_back(row(r));
    EXPECT_EQ(got, (std::vector<json>{{nullptr, false, "captured", true, "double_tap"},
                                      {"book the room", true, nullptr, false, "fn_voice_chat"},
                                      {nullptr, false, nullptr, false, nullptr}}));
    EXPECT_EQ(drop_states, (std::vector<std::string>{"expanded", "hidden", "peek", "PEEK", "hidden", "expanded"}));
    // The panel never moved and its page heard nothing.
    EXPECT_EQ(panel->state(), SlideState::hidden);
    EXPECT_FALSE(win.shown);
    EXPECT_TRUE(events.of("tarnwick:open-chat").empty());
    EXPECT_EQ(win.placements.size(), placed);
}

TEST_F(PanelTest, BeforeOnboardingOrSignedOutThePanelStaysHidden) {
    for (auto [done, in] : {std::pair{false, true}, std::pair{true, false}}) {
        onboarded = done;
        signed_in = in;
        panel->slide_to(SlideState::expanded, true);
        panel->drain();
        EXPECT_EQ(panel->state(), SlideState::hidden);
        EXPECT_FALSE(win.shown);
    }
}

TEST_F(PanelTest, ANudgeCardShowsAtTheEdgeAndGoesWhenItEnds) {
    ASSERT_TRUE(call("companion_chat_set_position", {{"position", "bottom-right"}}));
    ASSERT_TRUE(call("companion_chat_set_nudge_card_active", {{"active", true}}));
    EXPECT_EQ(panel->state(), SlideState::card);
    EXPECT_TRUE(win.shown);
    EXPECT_EQ(win.rect, (ScreenRect{1548, 972, 372, 108}));
    EXPECT_EQ(events.of("tarnwick:win-slide"), std::vector<json>{"card"});
    ASSERT_TRUE(call("companion_chat_set_nudge_card_active", {{"active", false}}));
    EXPECT_EQ(panel->state(), SlideState::hidden);
    EXPECT_FALSE(win.shown);
    // An expanded panel keeps its state; only the flag changes.
    ASSERT_TRUE(call("companion_chat_set_state", {{"state", "expanded"}}));
    ASSERT_TRUE(call("companion_chat_set_nudge_card_active", {{"active", true}}));
    EXPECT_EQ(panel->state(), SlideState::expanded);
    // Retracting now goes to the card.
    ASSERT_TRUE(call("companion_chat_set_state", {{"state", "peek"}}));
    EXPECT_EQ(panel->state(), SlideState::card);
}

TEST_F(PanelTest, SettingsPersistAndLoadBack) {
    ASSERT_TRUE(call("companion_chat_set_position", {{"position", "left"}}));
    ASSERT_TRUE(call("companion_chat_set_peek_auto_hide", {{"autoHide", false}}));
    ASSERT_TRUE(call("companion_chat_set_hover_open", {{"enabled", false}}));
    ASSERT_TRUE(call("companion_chat_resize_expanded", {{"width", 900}, {"height", 600}, {"commit", true}}));
    EXPECT_EQ(file("panel-position"), "left");
    EXPECT_EQ(file("peek-auto-hide"), "0");
    EXPECT_EQ(file("hover-open"), "0");
    EXPECT_EQ(file("chat-size"), "900x600");
    EXPECT_EQ(events.of("tarnwick:panel-position"), std::vector<json>{"left"});
    EXPECT_EQ(events.of("tarnwick:chat-size"), (std::vector<json>{{{"width", 900.0}, {"height", 600.0}}}));

    // A fresh run reads them back.
    make();
    panel->set_up();
    EXPECT_EQ(*call("companion_chat_get_position"), "left");
    EXPECT_EQ(*call("companion_chat_get_peek_auto_hide"), false);
    EXPECT_EQ(*call("companion_chat_get_hover_open"), false);
    EXPECT_EQ(*call("companion_chat_get_expanded_size"), json::array({900.0, 600.0}));
}

TEST_F(PanelTest, BadRequestsGetClearErrorsAndChangeNothing) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"companion_chat_set_state", {{"state", "PEEK"}}, "unknown notch state 'PEEK'"},
        {"companion_chat_set_position", {{"position", "middle"}}, "unknown panel position 'middle'"},
        {"companion_chat_drag_end", {{"position", "up"}}, "unknown panel position 'up'"},
        {"companion_chat_set_pinned", json::object(),
         args::missing_key_error("companion_chat_set_pinned", "pinned")},
        {"companion_set_quib_chat_open", {{"open", "yes"}},
         args::type_error("companion_set_quib_chat_open", "open", "yes", "a boolean")},
        {"companion_chat_set_glow_intensity", {{"intensity", "high"}},
         args::type_error("companion_chat_set_glow_intensity", "intensity", "high", "a number")},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error().message(), c.error) << c.command;
    }
    EXPECT_EQ(panel->position(), Position::top);
    EXPECT_EQ(panel->state(), SlideState::hidden);

    // A settings folder that cannot be written keeps the old setting.
    fs::remove_all(dir);
    std::ofstream(dir) << "a file where the folder should be";
    EXPECT_FALSE(call("companion_chat_set_position", {{"position", "right"}}));
    EXPECT_EQ(panel->position(), Position::top);
    EXPECT_FALSE(call("companion_chat_set_peek_auto_hide", {{"autoHide", false}}));
    EXPECT_TRUE(panel->peek_auto_hide());
    fs::remove(dir);

    // Without the window, a resize says so.
    win.window = false;
    auto r = call("companion_chat_resize_expanded", {{"width", 900}, {"height", 600}, {"commit", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "resize_expanded: chat window missing");
}

TEST_F(PanelTest, ADragEndsExpandedAtTheChosenEdge) {
    ASSERT_TRUE(call("companion_chat_drag_start"));
    EXPECT_TRUE(panel->dragging());
    EXPECT_EQ(win.rect.width, 150);
    auto r = call("companion_chat_drag_end", {{"position", "right"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "right");
    EXPECT_EQ(panel->state(), SlideState::expanded);
    EXPECT_EQ(win.rect, (ScreenRect{1184, 310, 736, 460}));
    EXPECT_EQ(file("panel-position"), "right");
    EXPECT_EQ(events.of("tarnwick:win-slide"), std::vector<json>{"open"});
    // Ending a drag that is not under way only answers the position.
    EXPECT_EQ(*call("companion_chat_drag_end"), "right");
    EXPECT_EQ(events.of("tarnwick:position-drag").size(), 1u);
    // No overlay was made in this run: the drag went on without one.
    EXPECT_EQ(overlays_made, 0);
    EXPECT_TRUE(win.stack_ops == std::vector<std::string>{"raise companion-chat"});
}

TEST_F(PanelTest, ADragShowsThePlacesUnderThePillAndHidesThemWhenItEnds) {
    win.mons.push_back({"B", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1});
    panel->set_up();
    // Made at start-up, hidden and letting every click through.
    EXPECT_EQ(overlays_made, 1);
    EXPECT_FALSE(win.overlay_shown);
    EXPECT_TRUE(win.overlay_ignores);
    win.cursor = {2500, 300};
    ASSERT_TRUE(call("companion_chat_drag_start"));
    // Over the whole monitor under the pointer, still click-through (the
    // pressed button is the pill's), never focused, with the pill above it.
    EXPECT_TRUE(win.overlay_shown);
    EXPECT_TRUE(win.overlay_ignores);
    EXPECT_FALSE(win.overlay_focused);
    EXPECT_EQ(win.overlay_rect, (ScreenRect{1920, 0, 1280, 1024}));
    ASSERT_FALSE(win.stack_ops.empty());
    EXPECT_EQ(win.stack_ops.front(), "show position-overlay");
    EXPECT_EQ(win.stack_ops.back(), "raise companion-chat");
    win.stack_ops.clear();
    auto r = call("companion_chat_drag_end", {{"position", "left"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(win.overlay_shown);
    EXPECT_TRUE(win.stack_ops == std::vector<std::string>{"hide position-overlay"});
    EXPECT_EQ(events.of("tarnwick:position-drag").back(), (json{{"active", false}}));
    EXPECT_FALSE(panel->picking());
}

// The picker's page loads when the picker first shows, at the first drag:
// the drag's state goes to every page, and while the picker's page does not
// listen yet it also waits for that page, the last state only.
TEST_F(PanelTest, TheDragsStateWaitsForThePickersPageUntilItListens) {
    const struct {
        bool page_listens;
        std::map<std::string, json> waiting;
    } cases[] = {
        {false, {{"position-overlay tarnwick:position-drag", {{"active", false}}}}},
        {true, {}},
    };
    panel->set_up();
    for (const auto& c : cases) {
        {
            std::lock_guard l(events.m);
            events.list.clear();
            events.waiting.clear();
            events.listens.clear();
            if (c.page_listens) events.listens.insert("position-overlay tarnwick:position-drag");
        }
        ASSERT_TRUE(call("companion_chat_drag_start"));
        ASSERT_TRUE(call("companion_chat_drag_end", {{"position", "left"}}));
        EXPECT_EQ(events.of("tarnwick:position-drag"), (std::vector<json>{json{{"active", false}}}));
        EXPECT_EQ(events.targets_of("tarnwick:position-drag").back(), "*");
        std::lock_guard l(events.m);
        EXPECT_EQ(events.waiting, c.waiting) << "the picker's page listens: " << c.page_listens;
    }
}


// Pointer events as the X server would send them: a wait ends only when the
// test moves the pointer or the panel interrupts it.
class FakePointer {
public:
    PointerEvents events() {
        return {[this] {
                    std::lock_guard l(m_);
                    ++reads_;
                    return std::optional<ScreenPoint>(at_);
                },
                [this](std::chrono::milliseconds timeout) {
                    std::unique_lock l(m_);
                    waiting_ = true;
                    last_timeout_ = timeout;
                    cv_.notify_all();
                    (void)cv_.wait_for(l, ::tarnwick::testing::kDaemonPatience, [this] { return woken_; });
                    woken_ = waiting_ = false;
                    return true;
                },
                [this] {
                    std::lock_guard l(m_);
                    woken_ = true;
                    cv_.notify_all();
                },
                [this] {
                    std::lock_guard l(m_);
                    return std::optional<bool>(left_);
                }};
    }
    void set_left(bool down) {
        std::lock_guard l(m_);
        left_ = down;
    }
    void move(ScreenPoint p) {
        std::lock_guard l(m_);
        at_ = p;
        woken_ = true;
        cv_.notify_all();
    }
    // Waits (up to a minute) until the watcher sleeps on the events; the
    // time it asked to sleep at most.
    std::optional<std::chrono::milliseconds> sleeping() {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(60), [this] { return waiting_; })) return std::nullopt;
        return last_timeout_;
    }
    int reads() {
        std::lock_guard l(m_);
        return reads_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    ScreenPoint at_{960, 540};
    int reads_ = 0;
    bool waiting_ = false, woken_ = false, left_ = false;
    std::chrono::milliseconds last_timeout_{0};
};

template <class F>
bool eventually(F ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A panel whose loops run on `workers` and read `pointer`.
class ThreadedPanelTest : public PanelTest {
protected:
    std::shared_ptr<Panel> threaded(Workers& workers, FakePointer& pointer) {
        PanelDeps d;
        d.windows = &win;
        d.host = &events;
        d.visible = [this]() -> std::optional<bool> { return win.shown; };
        d.app_data = [this] { return dir; };
        d.workers = &workers;
        d.pointer_events = [&pointer] { return pointer.events(); };
        d.make_overlay = [this] {
            win.overlay = true;
            return true;
        };
        // The first peek's strip, shown without the page (the window shows).
        d.show_strip = [this] {
            ++strips;
            std::lock_guard l(win.m);
            win.shown = true;
            return true;
        };
        d.load_page = [this] { ++page_loads; };
        return std::make_shared<Panel>(std::move(d));
    }
    std::atomic<int> strips{0}, page_loads{0};
};

TEST_F(ThreadedPanelTest, TheWatcherSleepsWhileThePointerRestsAndOpensThePanelWhenItComesToTheEdge) {
    Workers workers("panel-test");
    FakePointer pointer;
    auto p = threaded(workers, pointer);

    // The first peek, then hidden again after its beat, the pointer far from
    // the edge: the watcher sleeps until the pointer moves, nothing timed.
    p->start_proximity_poll();
    ASSERT_TRUE(eventually([&] { return p->state() == SlideState::hidden && !events.of("tarnwick:win-slide").empty(); }));
    std::optional<std::chrono::milliseconds> asked;
    ASSERT_TRUE(eventually([&] {
        asked = pointer.sleeping();
        return asked && p->state() == SlideState::hidden;
    }));
    EXPECT_EQ(*asked, kParkedWatch);
    const int reads = pointer.reads();
    // That peek showed the strip alone: the chat's page is not loaded for
    // a pointer that never came near.
    EXPECT_EQ(strips.load(), 1);
    EXPECT_EQ(page_loads.load(), 0);

    // The pointer at the top edge: the panel peeks, and after the dwell at
    // the very edge it opens, with no further move (the dwell is timed).
    pointer.move({960, 0});
    ASSERT_TRUE(eventually([&] {
        auto slides = events.of("tarnwick:win-slide");
        return std::find(slides.begin(), slides.end(), json("open")) != slides.end();
    }));
    EXPECT_GT(pointer.reads(), reads);
    // Coming near loaded the page once; the peek and the opening that
    // followed showed the window as always.
    EXPECT_EQ(page_loads.load(), 1);
    EXPECT_EQ(strips.load(), 1);
    // Open under a pointer at rest, the watcher sleeps again, for the
    // shorter rest of an open panel.
    ASSERT_TRUE(eventually([&] {
        asked = pointer.sleeping();
        return asked && p->state() == SlideState::expanded && *asked == kRestingWatch;
    }));

    // Shut-down ends a watcher asleep on the events.
    p->stop();
    workers.stop_and_join();
    EXPECT_EQ(workers.running(), 0u);
}

// A new scale makes the panel's physical frame wrong: 300 ms later a shown
// panel is put back where a fresh slide to its state would put it.
TEST_F(ThreadedPanelTest, AfterAScaleChangeAShownPanelIsPutBackAtItsFrameForTheNewScale) {
    Workers workers("panel-test");
    FakePointer pointer;
    auto p = threaded(workers, pointer);
    p->set_up();
    auto rect = [&] {
        std::lock_guard l(win.m);
        return win.rect;
    };
    // Open at the top edge; the slide ends flush with it.
    auto open = [&] {
        p->slide_to(SlideState::expanded, true);
        p->drain();
        return eventually([&] { return rect().y == 0; });
    };
    ASSERT_TRUE(open());
    const ScreenRect before = rect();
    win.mons[0].scale_factor = 2;
    p->scale_changed(2);
    ASSERT_TRUE(eventually([&] {
        p->drain();
        return rect().width != before.width;
    }));
    const ScreenRect replaced = rect();
    EXPECT_EQ(replaced.y, 0);
    // The frame a slide at this scale ends at.
    p->slide_to(SlideState::hidden, false);
    p->drain();
    ASSERT_TRUE(eventually([&] { return rect().y < 0; }));
    ASSERT_TRUE(open());
    EXPECT_EQ(rect(), replaced);
    p->stop();
    workers.stop_and_join();
}

// The page may never hear the release (the toolkit can take the pointer
// from the web view mid-drag): the drag follows the pointer and ends when
// the button is let go, as the page's end would, and that end then only
// answers.
TEST_F(ThreadedPanelTest, ADragFollowsThePointerAndEndsWhenTheButtonIsLetGo) {
    Workers workers("panel-test");
    FakePointer pointer;
    auto p = threaded(workers, pointer);
    p->set_up();
    pointer.set_left(true);
    p->drag_start();
    ASSERT_TRUE(win.overlay_shown);
    pointer.move({100, 500});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(win.m);
        return win.rect == ScreenRect{25, 483, 150, 34};
    }));
    ASSERT_TRUE(eventually([&] { return !events.of("tarnwick:position-drag").empty(); }));
    EXPECT_EQ(events.of("tarnwick:position-drag").back(), (json{{"active", true}, {"nearest", "left"}}));
    EXPECT_TRUE(p->dragging());

    pointer.set_left(false);
    ASSERT_TRUE(eventually([&] { return !p->dragging() && p->state() == SlideState::expanded; }));
    EXPECT_EQ(file("panel-position"), "left");
    EXPECT_FALSE(win.overlay_shown);
    EXPECT_EQ(events.of("tarnwick:position-drag").back(), (json{{"active", false}}));
    EXPECT_EQ(events.of("tarnwick:panel-position"), std::vector<json>{"left"});
    {
        std::lock_guard l(win.m);
        EXPECT_EQ(win.rect, (ScreenRect{0, 310, 736, 460}));
    }
    // The page's end, arriving after, changes nothing.
    auto r = p->finish_drag(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Position::left);
    EXPECT_EQ(events.of("tarnwick:position-drag").size(), 2u);
    // The picker's page, loaded when the picker first shows, hears the
    // drag's last state once it listens.
    {
        std::lock_guard l(events.m);
        EXPECT_EQ(events.waiting["position-overlay tarnwick:position-drag"], (json{{"active", false}}));
    }
    p->stop();
    workers.stop_and_join();
    EXPECT_EQ(workers.running(), 0u);
}

TEST_F(PanelTest, ThePositionPickerCoversTheMonitorUnderThePointerAndEndsWithTheChoice) {
    win.mons.push_back({"B", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1});
    win.cursor = {2500, 300};
    const json idle = {{"active", false}, {"current", "top"}, {"top_inset", 0.0}};
    EXPECT_EQ(*call("companion_chat_position_pick_state"), idle);
    ASSERT_TRUE(call("companion_chat_position_pick_start"));
    EXPECT_EQ(overlays_made, 1);
    EXPECT_TRUE(win.overlay_shown);
    EXPECT_FALSE(win.overlay_focused);
    EXPECT_FALSE(win.overlay_ignores);
    EXPECT_EQ(win.overlay_rect, (ScreenRect{1920, 0, 1280, 1024}));
    // Shown, the chat raised above it, then the overlay on top again: while
    // the user picks no click goes to the panel.
    EXPECT_TRUE(win.stack_ops ==
                (std::vector<std::string>{"show position-overlay", "raise companion-chat", "raise position-overlay"}));
    const json started = {{"active", true}, {"current", "top"}, {"top_inset", 0.0}};
    EXPECT_EQ(events.of("tarnwick:position-pick"), std::vector<json>{started});
    EXPECT_EQ(call("companion_chat_position_pick_state")->at("active"), true);

    auto r = call("companion_chat_position_pick_end", {{"position", "bottom-left"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "bottom-left");
    EXPECT_EQ(file("panel-position"), "bottom-left");
    EXPECT_FALSE(win.overlay_shown);
    EXPECT_TRUE(win.overlay_ignores);
    EXPECT_EQ(events.of("tarnwick:panel-position"), std::vector<json>{"bottom-left"});
    EXPECT_EQ(events.of("tarnwick:position-pick").back(), (json{{"active", false}}));
    EXPECT_EQ(events.of("tarnwick:position-picked"), (std::vector<json>{{{"position", "bottom-left"}, {"chosen", true}}}));
    // A second end has no pick to end: it only answers the position.
    EXPECT_EQ(*call("companion_chat_position_pick_end", {{"position", "right"}}), "bottom-left");
    EXPECT_EQ(events.of("tarnwick:position-picked").size(), 1u);

    // The next pick reuses the window; ended without a choice nothing moves.
    ASSERT_TRUE(call("companion_chat_position_pick_start"));
    EXPECT_EQ(overlays_made, 1);
    EXPECT_EQ(*call("companion_chat_position_pick_end", {{"position", nullptr}}), "bottom-left");
    EXPECT_EQ(events.of("tarnwick:position-picked").back(), (json{{"position", "bottom-left"}, {"chosen", false}}));
    EXPECT_EQ(events.of("tarnwick:panel-position").size(), 1u);
}

TEST_F(PanelTest, APickerThatCannotBeMadeOrShownFailsAndLeavesNoPickOpen) {
    struct Case {
        bool page, shows;
        std::string error;
    };
    for (const Case& c : {Case{false, true, "the position picker window could not be built"},
                          Case{true, false, "the position picker window could not be shown"}}) {
        overlay_page = c.page;
        win.overlay_fails_to_show = !c.shows;
        auto r = call("companion_chat_position_pick_start");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(panel->picking());
        EXPECT_FALSE(win.overlay_shown);
        if (c.page) {
            EXPECT_TRUE(win.overlay_ignores);
        }
        EXPECT_TRUE(events.of("tarnwick:position-pick").empty());
    }
    // A word that names no place is refused before anything happens.
    auto bad = call("companion_chat_position_pick_end", {{"position", "middle"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown panel position 'middle'");
}

TEST_F(PanelTest, APickWhoseChoiceCannotBeSavedStillEndsForThePages) {
    ASSERT_TRUE(call("companion_chat_position_pick_start"));
    fs::remove_all(dir);
    std::ofstream(dir) << "a file where the folder should be";
    auto r = call("companion_chat_position_pick_end", {{"position", "left"}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(panel->picking());
    EXPECT_FALSE(win.overlay_shown);
    EXPECT_EQ(events.of("tarnwick:position-picked"), (std::vector<json>{{{"position", "top"}, {"chosen", true}}}));
    fs::remove(dir);
}

}  // namespace
}  // namespace tarnwick::gui::companion_panel

namespace tarnwick::gui::companion_panel {
namespace {

TEST(CompanionPointer, LogicalOffsetsWithEveryEdgeInside) {
    struct Case {
        const char* what;
        ScreenPoint pointer;
        ScreenRect frame;
        double pointer_scale, window_scale;
        PointerInWindow want;
    };
    const Case cases[] = {
        {"inside", {150, 130}, {100, 100, 200, 80}, 1, 1, {true, 50, 30}},
        {"on the right edge", {300, 150}, {100, 100, 200, 80}, 1, 1, {true, 200, 50}},
        {"on the bottom edge", {150, 180}, {100, 100, 200, 80}, 1, 1, {true, 50, 80}},
        {"one past the right edge", {301, 150}, {100, 100, 200, 80}, 1, 1, {false, 201, 50}},
        {"left of the window: negative x", {40, 120}, {100, 100, 200, 80}, 1, 1, {false, -60, 20}},
        {"above: negative y", {150, 90}, {100, 100, 200, 80}, 1, 1, {false, 50, -10}},
        {"primary at 200 %, window on 100 %", {600, 400}, {250, 150, 100, 100}, 2, 1, {true, 50, 50}},
        {"both at 200 %", {600, 400}, {500, 300, 200, 200}, 2, 2, {true, 50, 50}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointer_in_window(c.pointer, c.frame, c.pointer_scale, c.window_scale), c.want) << c.what;
}

TEST(CompanionPointer, OverTheWindowInPhysicalPixels) {
    const ScreenRect r{100, 100, 200, 80};
    EXPECT_TRUE(pointer_over({100, 140}, r));  // exactly the left edge
    EXPECT_TRUE(pointer_over({300, 180}, r));  // the bottom-right corner
    EXPECT_FALSE(pointer_over({99, 140}, r));
    EXPECT_FALSE(pointer_over({200, 181}, r));
}

TEST_F(PanelTest, TheCompanionWindowsPointerCommandsReadTheDesktop) {
    // No companion window: the neutral answers.
    EXPECT_EQ(*call("companion_cursor"), (json{{"inside", false}, {"x", 0}, {"y", 0}}));
    EXPECT_EQ(*call("companion_hovered"), false);

    // The primary monitor at 200 %, the companion on a second one at 100 %.
    win.mons = {{"A", {0, 0, 3840, 2160}, {0, 0, 3840, 2120}, 2}, {"B", {3840, 0, 1920, 1080}, {3840, 0, 1920, 1080}, 1}};
    win.companion = ScreenRect{1000, 200, 300, 100};
    win.companion_monitor = 1;
    win.cursor = {2100, 500};
    EXPECT_EQ(*call("companion_cursor"), (json{{"inside", true}, {"x", 50.0}, {"y", 50.0}}));
    EXPECT_EQ(*call("companion_hovered"), false);  // 2100 physical is right of 1000..1300
    win.cursor = {1000, 300};
    EXPECT_EQ(*call("companion_hovered"), true);
    EXPECT_EQ(*call("companion_cursor"), (json{{"inside", false}, {"x", -500.0}, {"y", -50.0}}));

    // A pointer that cannot be read: neutral again.
    win.pointer_readable = false;
    EXPECT_EQ(*call("companion_cursor"), (json{{"inside", false}, {"x", 0}, {"y", 0}}));
    EXPECT_EQ(*call("companion_hovered"), false);
}

TEST_F(PanelTest, TheCompanionsFadeChangesNothingAndItsFrameTakesTheSizeAtOnce) {
    win.companion = ScreenRect{1000, 200, 300, 100};
    for (double alpha : {-1.0, 0.5, 7.0})
        EXPECT_EQ(*call("companion_animate_alpha", {{"alpha", alpha}, {"durationS", 0.3}}, "companion"), nullptr);
    EXPECT_TRUE(win.logical_sizes.empty());
    EXPECT_EQ(*win.companion, (ScreenRect{1000, 200, 300, 100}));

    EXPECT_EQ(*call("companion_animate_frame", {{"width", 420.4}, {"height", 96}, {"durationS", 5}, {"edge", "anything"}},
                    "companion"),
              nullptr);
    EXPECT_EQ(win.logical_sizes["companion"], (std::pair{420, 96}));
    EXPECT_EQ(*call("companion_animate_frame", {{"width", 200}, {"height", 50}, {"durationS", 0}, {"edge", "top"}}, "companion"),
              nullptr);
    EXPECT_EQ(win.logical_sizes["companion"], (std::pair{200, 50}));
    // The edge is optional: absent or null, the frame still changes.
    EXPECT_EQ(*call("companion_animate_frame", {{"width", 210}, {"height", 60}, {"durationS", 0}}, "companion"), nullptr);
    EXPECT_EQ(win.logical_sizes["companion"], (std::pair{210, 60}));
    EXPECT_EQ(*call("companion_animate_frame", {{"width", 220}, {"height", 70}, {"durationS", 0}, {"edge", nullptr}},
                    "companion"),
              nullptr);
    EXPECT_EQ(win.logical_sizes["companion"], (std::pair{220, 70}));

    // Bad arguments are refused before anything changes; so is a call from no window.
    struct Bad {
        const char* command;
        json args;
        const char* from;
        const char* error;
    };
    const Bad bad[] = {
        {"companion_animate_alpha", {{"durationS", 1}}, "companion", "alpha"},
        {"companion_animate_alpha", {{"alpha", "half"}, {"durationS", 1}}, "companion", "alpha"},
        {"companion_animate_frame", {{"width", 1}, {"height", 1}}, "companion", "durationS"},
        {"companion_animate_frame", {{"width", 1}, {"height", 1}, {"durationS", 1}, {"edge", 3}}, "companion", "edge"},
        {"companion_animate_frame", {{"width", 1}, {"height", 1}, {"durationS", 1}}, "", "not a WebviewWindow"},
        {"companion_animate_alpha", {{"alpha", 1}, {"durationS", 1}}, "", "not a WebviewWindow"},
    };
    for (const auto& b : bad) {
        auto r = call(b.command, b.args, b.from);
        ASSERT_FALSE(r) << b.command << " " << b.args.dump();
        EXPECT_NE(r.error().message().find(b.error), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(win.logical_sizes["companion"], (std::pair{220, 70}));
    // A resize the window refuses is the call's error.
    win.companion.reset();
    auto gone = call("companion_animate_frame", {{"width", 1}, {"height", 1}, {"durationS", 1}, {"edge", "top"}}, "companion");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no window labelled companion");
}

}  // namespace
}  // namespace tarnwick::gui::companion_panel
