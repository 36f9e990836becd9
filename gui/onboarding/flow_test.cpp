#include "gui/onboarding/flow.h"
#include "gui/onboarding/first_chat.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::onboarding {
namespace {

using nlohmann::json;

// The program's windows as a table: which exist, which show, their frames.
struct FlowWindows : WindowControl {
    struct W {
        bool shown = false, above = false, focusable = true;
        ScreenRect frame{0, 0, 460, 700};
    };
    std::map<std::string, W> w;
    std::optional<MonitorInfo> monitor = MonitorInfo{"m", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1};
    Result<void> need(const std::string& l) {
        if (!w.count(l)) return fail("no window labelled " + l);
        return {};
    }
    bool exists(const std::string& l) override { return w.count(l) > 0; }
    Result<void> show(const std::string& l, bool) override {
        TW_TRY(need(l));
        w[l].shown = true;
        return {};
    }
    Result<void> hide(const std::string& l) override {
        TW_TRY(need(l));
        w[l].shown = false;
        return {};
    }
    Result<void> set_keep_above(const std::string& l, bool a) override {
        TW_TRY(need(l));
        w[l].above = a;
        return {};
    }
    Result<void> raise(const std::string& l) override { return need(l); }
    Result<void> set_skip_taskbar(const std::string& l, bool) override { return need(l); }
    Result<void> set_focusable(const std::string& l, bool f) override {
        TW_TRY(need(l));
        w[l].focusable = f;
        return {};
    }
    Result<void> set_ignore_pointer(const std::string& l, bool) override { return need(l); }
    Result<void> set_hit_rects(const std::string& l, const std::optional<std::vector<ScreenRect>>&) override {
        return need(l);
    }
    Result<void> set_position(const std::string& l, ScreenPoint p, Units) override {
        TW_TRY(need(l));
        w[l].frame.x = p.x;
        w[l].frame.y = p.y;
        return {};
    }
    Result<void> set_size(const std::string& l, int wd, int h, Units) override {
        TW_TRY(need(l));
        w[l].frame.width = wd;
        w[l].frame.height = h;
        return {};
    }
    Result<void> set_frame(const std::string& l, ScreenRect f) override {
        TW_TRY(need(l));
        w[l].frame = f;
        return {};
    }
    Result<ScreenRect> frame(const std::string& l) override {
        TW_TRY(need(l));
        return w[l].frame;
    }
    Result<int> scale_factor(const std::string&) override { return monitor ? monitor->scale_factor : 1; }
    Result<std::optional<MonitorInfo>> current_monitor(const std::string& l) override {
        TW_TRY(need(l));
        return monitor;
    }
    std::vector<MonitorInfo> monitors() override { return monitor ? std::vector<MonitorInfo>{*monitor} : std::vector<MonitorInfo>{}; }
    std::optional<MonitorInfo> primary_monitor() override { return monitor; }
    std::optional<MonitorInfo> monitor_at(ScreenPoint) override { return monitor; }
    std::optional<ScreenPoint> pointer() override { return std::nullopt; }
    std::optional<NativeWindow> foreground() override { return std::nullopt; }
    std::optional<NativeWindow> native(const std::string&) override { return std::nullopt; }
    bool is_own_window(NativeWindow) override { return false; }
    bool force_foreground(NativeWindow) override { return false; }
    Result<void> take_keyboard_focus(const std::string& l) override { return need(l); }
};

struct FlowHost : HostServices {
    FlowWindows wins;
    std::vector<std::pair<std::string, json>> events;
    void emit(const std::string& e, const json& p, const std::optional<std::string>& target) override {
        events.emplace_back(e + (target ? "@" + *target : ""), p);
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string& reason) override { quits.push_back(reason); }
    std::vector<std::string> quits;
    WindowControl* windows() override { return &wins; }
    // (window, event) pairs whose page listens.
    std::vector<std::pair<std::string, std::string>> listens;
    bool listening_in(const std::string& label, const std::string& event) const override {
        return std::find(listens.begin(), listens.end(), std::pair(label, event)) != listens.end();
    }
    std::optional<json> last(const std::string& e) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == e) return it->second;
        return std::nullopt;
    }
};

struct FlowRig {
    tarnwick::testing::TempDir tmp;
    FlowHost host;
    OnboardingStore store{tmp.path(), [] { return true; }};
    std::vector<std::pair<std::string, json>> analytics;
    std::vector<std::string> messages;
    int menus = 0, publishes = 0, companions = 0, seen = 0, guide_loads = 0, picks_ended = 0, surfaces_closed = 0;
    std::string key;
    bool keys_unseen = false;
    client::AccessibilityStatus ax{true, true, true, false};
    bool identity = false;
    FlowDeps deps;
    std::shared_ptr<OnboardingFlow> flow;
    CommandTable table;

    FlowRig() {
        host.wins.w["onboarding"];
        host.wins.w["onboarding-guide"];
        host.wins.w["companion"];
        deps.store = &store;
        deps.host = &host;
        deps.app_data = tmp.path();
        deps.record_last_seen_version = [this] { ++seen; };
        deps.refresh_menu = [this] { ++menus; };
        deps.publish_active = [this] { ++publishes; };
        deps.capture = [this](const std::string& n, const json& p) { analytics.emplace_back(n, p); };
        deps.post_message = [this](const std::string& text, const std::string& source) {
            messages.push_back(source + ": " + text);
        };
        deps.key_id = [this] { return key; };
        deps.keys_unseen = [this] { return keys_unseen; };
        deps.show_companion = [this] { ++companions; };
        deps.load_guide_page = [this] { ++guide_loads; };
        deps.end_position_pick = [this] { ++picks_ended; };
        deps.close_surfaces = [this] { ++surfaces_closed; };
        deps.accessibility = [this] { return ax; };
        deps.identity_known = [this] { return identity; };
        // Background work runs at once; waits pass without waiting.
        deps.spawn = [](std::string, std::function<void(std::stop_token)> job) {
            job(std::stop_token{});
            return true;
        };
        deps.sleep = [](std::stop_token, std::chrono::milliseconds) { return true; };
        deps.seed_consent_marker = tmp.path() / "profile" / ".tarnwick" / ".seed-consent";
        flow = std::make_shared<OnboardingFlow>(deps);
        register_onboarding_commands(table, flow, deps);
    }
    Result<json> call(const std::string& name, const json& args = json::object()) {
        CommandContext ctx{name, "onboarding", &host};
        return (*table.find(name))(args, ctx);
    }
    std::vector<std::string> analytics_names() const {
        std::vector<std::string> out;
        for (auto& [n, p] : analytics) out.push_back(n);
        return out;
    }
};

TEST(OnboardingFinish, WildLandedRecordsTheFirstRewriteAndGreets) {
    FlowRig r;
    r.store.mark_phase("signin");
    r.store.mark_phase("consent");
    const auto attempt = r.call("onboarding_attempt_id_get").value().get<std::string>();
    r.host.wins.w["onboarding"].shown = true;

    ASSERT_TRUE(r.call("finish_onboarding_v2", {{"wildLanded", true}}));
    EXPECT_EQ(read_file(r.tmp.path() / "first-wild-rewrite.done").value(), "1");
    ASSERT_EQ(r.analytics.size(), 1u);
    EXPECT_EQ(r.analytics[0].first, "first_wild_rewrite");
    EXPECT_EQ(r.analytics[0].second, (json{{"source", "onboarding_finale"}, {"attempt_id", attempt}}));
    EXPECT_TRUE(r.store.get().complete());
    EXPECT_FALSE(r.store.get().attempt_id);
    EXPECT_FALSE(r.host.wins.w["onboarding"].shown);
    EXPECT_EQ(r.host.last("tarnwick:onboarding-complete"), (json{{"source", "v2"}}));
    EXPECT_EQ(r.messages, std::vector<std::string>{"welcome: Hi! Nice to meet you. I'm Tarnwick."});
    EXPECT_EQ(r.host.last("tarnwick:onboarding-peek-unlock"),
              (json{{"unlocked", true}, {"prefill", "Hi Tarnwick! What can you do?"}}));
    EXPECT_EQ(r.seen, 1);
    // The welcome beat is now set: a second finish only shows the companion.
    r.messages.clear();
    const int before = r.companions;
    ASSERT_TRUE(r.call("finish_onboarding_v2", {{"wildLanded", false}}));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.companions, before + 1);
    EXPECT_EQ(r.host.last("tarnwick:onboarding-complete"), (json{{"source", "v2"}}));
    // The argument is required.
    auto missing = r.call("finish_onboarding_v2", json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing required key wildLanded"), std::string::npos);
}

// The chat panel's page loads on its first open: the unlock and its
// question are sent once that page listens, not into a page still loading.
TEST(OnboardingFinish, TheUnlockWaitsForTheChatPageToListen) {
    const std::string unlock = "tarnwick:onboarding-peek-unlock";
    struct Case {
        const char* what;
        int listens_after;  // polls until the page listens; -1: never
        int stop_after;     // waits until the program stops; -1: never
        bool sent;
    };
    const Case cases[] = {
        {"the page listens after a few polls", 4, -1, true},
        {"the page never listens: sent at the end of the wait", -1, -1, true},
        {"the program stops while waiting", -1, 8, false},
    };
    for (const auto& c : cases) {
        FlowRig r;
        r.host.wins.w["companion-chat"];
        int waits = 0, polls = 0;
        bool sent_early = false;
        FlowDeps deps = r.deps;
        deps.sleep = [&](std::stop_token, std::chrono::milliseconds ms) {
            ++waits;
            if (ms == std::chrono::milliseconds(50) && ++polls == c.listens_after) {
                sent_early = sent_early || r.host.last(unlock).has_value();
                r.host.listens.emplace_back("companion-chat", unlock);
            }
            return c.stop_after < 0 || waits < c.stop_after;
        };
        OnboardingFlow flow(deps);
        flow.companion_arrival(std::stop_token{}, finale_greeting(true, {}, false, "right Shift"), false);
        EXPECT_FALSE(sent_early) << c.what;
        EXPECT_EQ(r.messages, std::vector<std::string>{"welcome: Hi! Nice to meet you. I'm Tarnwick."}) << c.what;
        const auto want = c.sent ? std::optional<json>(json{{"unlocked", true}, {"prefill", "Hi Tarnwick! What can you do?"}})
                                 : std::nullopt;
        EXPECT_EQ(r.host.last(unlock), want) << c.what;
        if (c.listens_after > 0) {
            EXPECT_EQ(polls, c.listens_after) << c.what;
        }
    }
}

TEST(OnboardingFinish, FinaleTextsFollowWhatTheProgramCanDo) {
    struct Case {
        const char* name;
        bool wild;
        client::AccessibilityStatus ax;
        bool identity;
        std::string key;
        const char* has;
        std::optional<std::string> prefill;
    } cases[] = {
        {"no screen access", false, {true, false, true, false}, false, "right_control",
         "and the right Ctrl key already works", std::nullopt},
        {"daemon down", false, {true, false, false, false}, true, "", "allow screen access", std::nullopt},
        {"all set, identity known", false, {true, true, true, false}, true, "",
         "I read a little of your history", "What do you know about me?"},
        {"all set, no identity", false, {true, true, true, false}, false, "left_option",
         "Give me a day and I'll have your first diary entry", "What do you know about me?"},
        {"wild", true, {false, false, false, false}, false, "", "Hi! Nice to meet you.", "Hi Tarnwick! What can you do?"},
    };
    for (const auto& c : cases) {
        auto g = finale_greeting(c.wild, c.ax, c.identity, key_label(c.key));
        EXPECT_NE(g.message.find(c.has), std::string::npos) << c.name << ": " << g.message;
        EXPECT_EQ(g.prefill, c.prefill) << c.name;
    }
    EXPECT_NE(finale_greeting(false, {true, true, true, false}, false, key_label("")).message.find("Tap right Shift"),
              std::string::npos);
    EXPECT_NE(finale_greeting(false, {true, true, true, false}, false, key_label("left_option")).message.find("Tap left Alt"),
              std::string::npos);
}

// No key of the program's own reaches it on a Wayland session: every
// onboarding text that would name the rewrite key names the user's own
// shortcut for the command there, and the key everywhere else.
TEST(OnboardingFinish, EveryKeyTextNamesTheUsersShortcutWhereTheSessionHasNoKeyState) {
    const char* key_names[] = {"right Shift", "left Shift", "left Alt", "AltGr", "left Super", "right Super",
                               "left Ctrl",   "right Ctrl", "Double-tap", "double-tap", "double tap", "tapping",
                               "Tap ",        "tap "};
    const struct {
        const char* session;
        bool unseen;
    } sessions[] = {{"X11", false}, {"sway", true}, {"KWin", true}, {"GNOME Shell", true}};
    for (const auto& s : sessions) {
        SCOPED_TRACE(s.session);
        FlowRig r;
        r.keys_unseen = s.unseen;
        r.store.mark_phase("signin");
        r.store.mark_phase("consent");
        ASSERT_TRUE(r.call("finish_onboarding_v2", {{"wildLanded", false}}));
        ASSERT_EQ(r.messages.size(), 1u);
        const auto words = rewrite_key_words("", s.unseen);
        const std::vector<std::string> texts = {
            r.messages[0],
            finale_greeting(false, {false, false, false, false}, false, words.label, words.shortcut).message,
            r.call("onboarding_first_exchange").value()["reply"].get<std::string>(),
            first_chat_system_prompt("", s.unseen),
        };
        for (const auto& t : texts) {
            if (!s.unseen) continue;
            for (const char* k : key_names) EXPECT_EQ(t.find(k), std::string::npos) << k << " in: " << t;
        }
        if (s.unseen) {
            EXPECT_NE(texts[0].find("Press your shortcut for tarnwick --rewrite when you do."), std::string::npos)
                << texts[0];
            EXPECT_NE(texts[1].find("and your shortcut for tarnwick --rewrite already works in every textbox"),
                      std::string::npos) << texts[1];
            EXPECT_NE(texts[2].find("press your shortcut for tarnwick --rewrite and I write for you"), std::string::npos)
                << texts[2];
            EXPECT_NE(texts[3].find("\"You can use me anywhere by pressing your shortcut for tarnwick --rewrite, or "
                                    "chat with me here.\""),
                      std::string::npos);
        } else {
            EXPECT_NE(texts[0].find("Tap right Shift when you do."), std::string::npos) << texts[0];
            EXPECT_NE(texts[1].find("and the right Shift key already works in every textbox"), std::string::npos)
                << texts[1];
            EXPECT_NE(texts[2].find("tap right Shift and I write for you"), std::string::npos) << texts[2];
            EXPECT_NE(texts[3].find("\"You can use me anywhere by tapping right Shift, or chat with me here.\""),
                      std::string::npos);
        }
    }
}

TEST(OnboardingSkip, RefusedEarlyAllowedLaterAndAReplayOnlyLeaves) {
    FlowRig r;
    // Before sign-in and consent nothing changes.
    ASSERT_TRUE(r.call("skip_onboarding_cmd"));
    EXPECT_FALSE(r.store.get().signin);
    EXPECT_TRUE(r.analytics.empty());
    EXPECT_FALSE(r.host.last("tarnwick:onboarding-complete"));

    // At the practice rep during the tutorial, from the guide.
    r.store.mark_phase("signin");
    r.store.mark_phase("consent");
    r.store.tutorial_active = true;
    r.host.wins.w["onboarding-guide"].shown = true;
    ASSERT_TRUE(r.call("skip_onboarding_cmd", {{"source", "guide"}}));
    ASSERT_FALSE(r.analytics.empty());
    EXPECT_EQ(r.analytics[0].first, "onboarding_skipped");
    EXPECT_EQ(r.analytics[0].second, (json{{"source", "guide"}, {"phase", "rep"}, {"cinematic", false}}));
    EXPECT_TRUE(r.store.get().complete());
    EXPECT_FALSE(r.store.tutorial_active);
    EXPECT_EQ(r.host.last("tarnwick:onboarding-complete"), (json{{"source", "native"}}));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(std::count(r.messages[0].begin(), r.messages[0].end(), '|'), 6);
    EXPECT_NE(r.messages[0].find("Settings → Tutorials → Onboarding"), std::string::npos);
    EXPECT_FALSE(r.host.wins.w["onboarding-guide"].shown) << "after the tutorial the greeting closes the guide";
    EXPECT_EQ(r.host.last("tarnwick:onboarding-peek-unlock"), (json{{"unlocked", true}, {"prefill", nullptr}}));

    // Once complete, the tray's skip only leaves the replay.
    r.analytics.clear();
    r.store.tutorial_active = true;
    r.host.wins.w["onboarding"].shown = true;
    r.host.wins.w["companion"].shown = true;
    r.flow->skip_onboarding("tray");
    EXPECT_EQ(r.analytics_names(), std::vector<std::string>{"tutorial_replay_closed"});
    EXPECT_FALSE(r.host.wins.w["onboarding"].shown);
    EXPECT_FALSE(r.host.wins.w["companion"].shown);
    EXPECT_TRUE(r.host.last("tarnwick:tutorial-replay-exit"));
    EXPECT_FALSE(r.store.tutorial_active);
}

TEST(OnboardingSkip, EndingOnboardingAnyWayClosesAPositionPickLeftOpen) {
    FlowRig r;
    // A skip that is refused ends nothing.
    ASSERT_TRUE(r.call("skip_onboarding_cmd", {{"source", "tray"}}));
    EXPECT_EQ(r.picks_ended, 0);
    r.store.mark_phase("signin");
    r.store.mark_phase("consent");
    ASSERT_TRUE(r.call("skip_onboarding_cmd", {{"source", "tray"}}));
    EXPECT_EQ(r.picks_ended, 1);
    ASSERT_TRUE(r.call("finish_onboarding_v2", {{"wildLanded", true}}));
    EXPECT_EQ(r.picks_ended, 2);
}

TEST(OnboardingSkip, DuringTheRevealStageClearsItsFlag) {
    FlowRig r;
    r.store.mark_phase("signin");
    r.store.mark_phase("consent");
    ASSERT_TRUE(r.call("onboarding_cinematic_set", {{"onStage", true}}));
    ASSERT_TRUE(r.call("onboarding_cinematic_set", {{"onStage", true}}));
    EXPECT_EQ(r.menus, 1) << "an unchanged value does not rebuild the menu";
    r.flow->skip_onboarding("tray");
    EXPECT_EQ(r.analytics.at(0).second["cinematic"], true);
    EXPECT_FALSE(r.store.cinematic_on_stage);
}

TEST(OnboardingWindow, StandardFrameOnWorkAreas) {
    struct Case {
        ScreenRect area;
        int scale;
        ScreenRect expected;
    } cases[] = {
        {{0, 0, 1280, 720}, 1, {410, 12, 460, 696}},
        {{100, 50, 1280, 720}, 1, {510, 62, 460, 696}},
        {{0, 0, 3840, 2080}, 2, {1460, 340, 920, 1400}},
        // The minimum height wins over the 12-unit margin.
        {{0, 0, 600, 500}, 1, {70, 10, 460, 480}},
    };
    for (const auto& c : cases) EXPECT_EQ(standard_onboarding_frame(c.area, c.scale), c.expected);
}

TEST(OnboardingWindow, WorkspaceFrameDocksOrCentres) {
    FlowRig r;
    r.host.wins.monitor = MonitorInfo{"m", {0, 0, 1440, 900}, {0, 0, 1440, 860}, 1};
    ASSERT_TRUE(r.call("set_onboarding_workspace_frame", {{"width", 400}, {"height", 300}, {"dock", "bottom-right"}}));
    EXPECT_EQ(r.host.wins.w["onboarding"].frame, (ScreenRect{1016, 536, 400, 300}));
    EXPECT_TRUE(r.host.wins.w["onboarding"].above);
    ASSERT_TRUE(r.call("set_onboarding_workspace_frame", {{"width", 400}, {"height", 300}, {"animate", true}}));
    EXPECT_EQ(r.host.wins.w["onboarding"].frame, (ScreenRect{520, 280, 400, 300}));
    EXPECT_FALSE(r.host.wins.w["onboarding"].above);
    // The closing sequence covers the whole monitor, panels included.
    ASSERT_TRUE(r.call("prepare_onboarding_outro"));
    EXPECT_EQ(r.host.wins.w["onboarding"].frame, (ScreenRect{0, 0, 1440, 900}));
    // A hidden window stays hidden through a reset.
    ASSERT_TRUE(r.call("reset_onboarding_window_cmd"));
    EXPECT_FALSE(r.host.wins.w["onboarding"].shown);
    EXPECT_EQ(r.host.wins.w["onboarding"].frame.width, 460);
}

TEST(OnboardingRestartAndReplay, FreshRecordAndTheirErrors) {
    FlowRig r;
    auto early = r.call("start_tutorial_replay");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "onboarding not finished");

    r.store.mark_all_complete();
    ASSERT_TRUE(r.call("start_tutorial_replay", {{"tutorial", "reps"}}));
    EXPECT_EQ(r.host.last("tarnwick:tutorial-replay@onboarding"), (json{{"kind", "reps"}}));
    ASSERT_TRUE(r.call("start_tutorial_replay"));
    EXPECT_EQ(r.host.last("tarnwick:tutorial-replay@onboarding"), (json{{"kind", "linkedin"}}));

    ASSERT_TRUE(r.call("restart_onboarding"));
    EXPECT_EQ(r.store.get(), OnboardingState{});
    EXPECT_FALSE(std::filesystem::exists(r.tmp.path() / "onboarding.done"));
    EXPECT_TRUE(r.host.wins.w["onboarding"].shown);
    EXPECT_TRUE(r.host.last("tarnwick:onboarding-restart"));

    r.host.wins.w.erase("onboarding");
    r.store.mark_all_complete();
    auto gone = r.call("restart_onboarding");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "onboarding window not found");
    EXPECT_EQ(r.store.get(), OnboardingState{}) << "the record is reset before the window is looked up";
}

TEST(OnboardingGuide, TheHarnessShowsAMessageOrHidesTheGuide) {
    FlowRig r;
    const json msg{{"msg", "Tap right Shift"}, {"keycap", "⇧"}};
    EXPECT_TRUE(r.flow->show_guide_for_test({{"spot", "br"}, {"message", msg}}));
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide-msg@onboarding-guide"), msg);
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide@onboarding-guide").value_or(json())["active"], true);

    // Not an object, or `visible` of another type: shown, with an empty message.
    r.host.events.clear();
    EXPECT_TRUE(r.flow->show_guide_for_test(json::array({1})));
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide-msg@onboarding-guide"), json::object());
    EXPECT_TRUE(r.flow->show_guide_for_test({{"visible", "no"}}));

    r.host.events.clear();
    EXPECT_FALSE(r.flow->show_guide_for_test({{"visible", false}, {"message", msg}}));
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide@onboarding-guide"), (json{{"active", false}}));
    EXPECT_FALSE(r.host.last("tarnwick:onboarding-guide-msg@onboarding-guide")) << "a hidden guide gets no message";
}

TEST(OnboardingGuide, PlacedOnTheScreenFittedToItsContentAndHidden) {
    FlowRig r;
    ASSERT_TRUE(r.call("onboarding_guide", {{"visible", true}}));
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide@onboarding-guide"),
              (json{{"active", true}, {"align", "right"}, {"side", "right"}}));
    EXPECT_FALSE(r.host.wins.w["onboarding-guide"].shown) << "nothing to show before the page reports its size";
    EXPECT_EQ(r.guide_loads, 1) << "its page loads, hidden, to report that size";
    ASSERT_TRUE(r.call("onboarding_guide_fit", {{"content", json::array({320, 180, 280, 170, "right"})}}));
    EXPECT_TRUE(r.host.wins.w["onboarding-guide"].shown);
    EXPECT_FALSE(r.host.wins.w["onboarding-guide"].focusable) << "it never takes the keyboard";
    EXPECT_TRUE(r.host.wins.w["onboarding-guide"].above);
    EXPECT_EQ(r.host.wins.w["onboarding-guide"].frame, (ScreenRect{1840 - 280, 984 - 170, 320, 180}));
    ASSERT_TRUE(r.call("onboarding_guide_fit", {{"content", nullptr}}));
    EXPECT_FALSE(r.host.wins.w["onboarding-guide"].shown);
    ASSERT_TRUE(r.call("onboarding_guide_fit", {{"content", json::array({320, 180, 280, 170, "right"})}}));
    EXPECT_TRUE(r.host.wins.w["onboarding-guide"].shown) << "shown again at the last target";
    ASSERT_TRUE(r.call("onboarding_guide", {{"visible", false}}));
    EXPECT_FALSE(r.host.wins.w["onboarding-guide"].shown);
    EXPECT_EQ(r.host.last("tarnwick:onboarding-guide@onboarding-guide"), (json{{"active", false}}));
    auto bad = r.call("onboarding_guide_fit", {{"content", json::array({1, 2, 3, 4})}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("invalid args `content`"), std::string::npos);
    EXPECT_FALSE(r.call("onboarding_guide", json::object())) << "visible is required";
    ASSERT_TRUE(r.call("onboarding_guide_pressed"));
    EXPECT_TRUE(r.host.last("tarnwick:onboarding-guide-click"));
}

TEST(OnboardingRecordCommands, PhasesConsentAttemptAndDone) {
    FlowRig r;
    EXPECT_EQ(r.call("onboarding_state_get").value(),
              json::parse(R"({"record_version":1,"signin":false,"consent":false,"rep":false,"welcome":false,"seed_consent":false,"attempt_id":null,"migrated_from_legacy":false})"));
    EXPECT_FALSE(std::filesystem::exists(r.tmp.path() / "onboarding-state.json")) << "nothing written before a change";
    ASSERT_TRUE(r.call("onboarding_phase_mark", {{"phase", "Rep"}}));
    ASSERT_TRUE(r.call("onboarding_phase_mark", {{"phase", "complete"}}));
    EXPECT_EQ(r.store.get(), OnboardingState{});
    ASSERT_TRUE(r.call("onboarding_phase_mark", {{"phase", "rep"}}));
    EXPECT_TRUE(r.store.get().rep);
    EXPECT_EQ(r.menus, 3);
    const auto id = r.call("onboarding_attempt_id_get").value();
    EXPECT_EQ(r.call("onboarding_attempt_id_get").value(), id);
    EXPECT_EQ(id.get<std::string>().size(), 36u);
    ASSERT_TRUE(r.call("onboarding_seed_consent_set", {{"consent", true}}));
    EXPECT_TRUE(r.store.get().seed_consent);
    // The daemon seeds once the marker is there: made with its folder,
    // taken away on a "no", and a second "no" is no error.
    const auto marker = r.deps.seed_consent_marker;
    ASSERT_TRUE(r.call("seed_consent_set", {{"granted", true}}));
    EXPECT_EQ(read_file(marker).value(), "1");
    ASSERT_TRUE(r.call("seed_consent_set", {{"granted", false}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(r.call("seed_consent_set", {{"granted", false}}));
    EXPECT_FALSE(r.call("seed_consent_set", json::object()));
    ASSERT_TRUE(r.call("grant_seed_consent"));
    EXPECT_TRUE(std::filesystem::exists(marker));
    for (const char* p : {"signin", "consent", "welcome"}) ASSERT_TRUE(r.call("onboarding_phase_mark", {{"phase", p}}));
    EXPECT_FALSE(r.store.get().attempt_id) << "completing clears the attempt";
    EXPECT_EQ(read_file(r.tmp.path() / "onboarding.done").value(), "4");
    EXPECT_EQ(r.call("onboarding_is_done").value(), true);
    EXPECT_NE(r.call("onboarding_attempt_id_get").value(), id);

    const auto exchange = r.call("onboarding_first_exchange").value();
    EXPECT_EQ(exchange["question"], "Hi Tarnwick! What can you do?");
    EXPECT_NE(exchange["reply"].get<std::string>().find("tap right Shift and I write for you"), std::string::npos);
    r.key = "left_control";
    EXPECT_NE(r.call("onboarding_first_exchange").value()["reply"].get<std::string>().find("tap left Ctrl"),
              std::string::npos);
}

TEST(OnboardingAiPractice, OffersTheProgramsFoundOpensOneAndAsksItInItsEmptyField) {
    FlowRig r;
    EXPECT_EQ(r.call("ai_apps_installed").value(), json::array());  // none found: the practice asks for a text editor
    std::vector<std::filesystem::path> launched;
    bool launch_fails = false;
    r.deps.ai_apps = [] { return std::vector<AiApp>{{"Cursor", "/apps/cursor.desktop"}, {"Zed", "/apps/zed.desktop"}}; };
    r.deps.launch_entry = [&](const std::filesystem::path& entry) -> Result<std::int32_t> {
        if (launch_fails) return fail("Failed to execute child process “cursor” (No such file or directory)");
        launched.push_back(entry);
        return 500;
    };
    // The focus as the daemon reads it: first our own window, then the
    // opened program's window (its child process 501) with an empty field.
    std::vector<api::FocusFrame> focus;
    std::size_t read = 0;
    r.deps.focus_frame = [&]() -> std::optional<api::FocusFrame> {
        if (focus.empty()) return std::nullopt;
        return focus[std::min(read++, focus.size() - 1)];
    };
    r.deps.parent_pid = [](std::int32_t pid) { return pid == 501 ? 500 : 1; };
    std::vector<std::pair<std::int32_t, std::string>> typed;
    bool typing_fails = false;
    r.deps.type_into = [&](std::int32_t pid, const std::string& text) -> Result<void> {
        if (typing_fails) return fail("the focus moved");
        typed.emplace_back(pid, text);
        return {};
    };
    int waits = 0;
    r.deps.sleep = [&](std::stop_token, std::chrono::milliseconds) { return ++waits < 1000; };
    CommandTable table;
    register_onboarding_commands(table, r.flow, r.deps);
    auto call = [&](const std::string& name, const json& args) {
        CommandContext ctx{name, "onboarding", &r.host};
        return (*table.find(name))(args, ctx);
    };
    EXPECT_EQ(call("ai_apps_installed", json::object()).value(), (json{"Cursor", "Zed"}));
    api::FocusFrame ours;
    ours.pid = 42;
    ours.editable = true;
    ours.char_count = 0;
    api::FocusFrame field;
    field.pid = 501;
    field.app = "cursor";
    field.editable = true;
    field.char_count = 0;
    focus = {ours, ours, field};
    EXPECT_EQ(call("onboarding_ai_open_prompt", {{"app", "Cursor"}, {"prompt", "Can I use Tarnwick here?"}}).value(), true);
    EXPECT_EQ(launched, std::vector<std::filesystem::path>{"/apps/cursor.desktop"});
    EXPECT_EQ(typed, (std::vector<std::pair<std::int32_t, std::string>>{{501, "Can I use Tarnwick here?\n"}}));
    // The page hears that the question went out, sent by this program.
    EXPECT_EQ(r.host.last("tarnwick:onboarding-ai-send"), (json{{"app", "Cursor"}, {"auto", true}}));

    // Opened, but the field that comes forward holds the user's text (or
    // typing was refused): nothing more is typed, and the answer is false.
    typed.clear();
    api::FocusFrame full = field;
    full.char_count = 12;
    focus = {full};
    read = 0;
    waits = 0;
    EXPECT_EQ(call("onboarding_ai_open_prompt", {{"app", "Cursor"}, {"prompt", "hi"}}).value(), false);
    EXPECT_TRUE(typed.empty());
    focus = {field};
    typing_fails = true;
    EXPECT_EQ(call("onboarding_ai_open_prompt", {{"app", "Cursor"}, {"prompt", "hi"}}).value(), false);
    typing_fails = false;

    auto unknown = call("onboarding_ai_open_prompt", {{"app", "ChatGPT"}, {"prompt", "hi"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "ChatGPT is not an AI program found on this computer");
    launch_fails = true;
    auto broken = call("onboarding_ai_open_prompt", {{"app", "Cursor"}, {"prompt", "hi"}});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("No such file"), std::string::npos);
    EXPECT_FALSE(call("onboarding_ai_open_prompt", {{"app", "Cursor"}}));  // the prompt is required
    EXPECT_EQ(launched.size(), 3u);
}

TEST(OnboardingAiPractice, OnlyAnEmptyEditableFieldOfTheStartedProgramTakesTheQuestion) {
    const auto parent = [](std::int32_t pid) { return pid == 501 ? 500 : pid == 502 ? 501 : 1; };
    api::FocusFrame f;
    f.pid = 502;  // a grandchild of the started process
    f.editable = true;
    f.char_count = 0;
    EXPECT_TRUE(takes_practice_question(f, 500, parent));
    struct Case {
        const char* what;
        std::function<void(api::FocusFrame&)> change;
        std::int32_t launched = 500;
    };
    const Case cases[] = {
        {"another program's field", [](api::FocusFrame& x) { x.pid = 77; }},
        {"a field holding text", [](api::FocusFrame& x) { x.char_count = 3; }},
        {"a field whose length is unknown", [](api::FocusFrame& x) { x.char_count.reset(); }},
        {"a field not known to be editable", [](api::FocusFrame& x) { x.editable.reset(); }},
        {"a password entry", [](api::FocusFrame& x) { x.password = true; }},
        {"a browser's own bar", [](api::FocusFrame& x) { x.browser_chrome = true; }},
        {"no process started", [](api::FocusFrame&) {}, 0},
    };
    for (const auto& c : cases) {
        api::FocusFrame x = f;
        c.change(x);
        EXPECT_FALSE(takes_practice_question(x, c.launched, parent)) << c.what;
    }
}

TEST(WelcomeCinematic, TheCompanionAppearsCentredThenSlidesToTheCornerAndGivesWayToTheChat) {
    struct Case {
        const char* name;
        MonitorInfo monitor;
        ScreenRect centred, corner;
    } cases[] = {
        {"one monitor at scale 1", {"m", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}, {720, 340, 480, 400}, {1392, 632, 480, 400}},
        {"a second monitor at scale 2", {"m2", {1920, -200, 3840, 2160}, {1920, -200, 3840, 2100}, 2},
         {1920 + 1440, -200 + 680, 960, 800}, {1920 + 3840 - 960 - 96, -200 + 2160 - 800 - 96, 960, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig;
        rig.host.wins.w["companion-chat"];
        rig.host.wins.monitor = c.monitor;
        ASSERT_TRUE(rig.call("welcome_cinematic_appear"));
        const auto& companion = rig.host.wins.w["companion"];
        EXPECT_EQ(companion.frame, c.centred);
        EXPECT_TRUE(companion.shown);
        EXPECT_TRUE(companion.above);
        ASSERT_TRUE(rig.call("welcome_cinematic_slide_corner", {{"durationS", 0.8}}));
        EXPECT_EQ(rig.host.wins.w["companion"].frame, c.corner);
        rig.host.wins.w["onboarding"].shown = true;
        ASSERT_TRUE(rig.call("welcome_cinematic_end"));
        EXPECT_FALSE(rig.host.wins.w["onboarding"].shown);
        EXPECT_TRUE(rig.host.wins.w["companion-chat"].above) << "the chat is pinned";
    }
}

TEST(WelcomeCinematic, WithoutItsWindowOrAMonitorNothingMovesAndADurationIsRequired) {
    FlowRig rig;
    rig.host.wins.monitor.reset();
    const auto before = rig.host.wins.w["companion"];
    EXPECT_EQ(*rig.call("welcome_cinematic_appear"), json(nullptr));
    EXPECT_EQ(rig.host.wins.w["companion"].frame, before.frame);
    EXPECT_FALSE(rig.host.wins.w["companion"].shown);
    auto missing = rig.call("welcome_cinematic_slide_corner");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("durationS"), std::string::npos) << missing.error().message();
    EXPECT_FALSE(rig.call("welcome_cinematic_slide_corner", {{"durationS", "soon"}}));
    rig.host.wins.w.erase("companion");
    EXPECT_EQ(*rig.call("welcome_cinematic_appear"), json(nullptr));
    EXPECT_EQ(*rig.call("welcome_cinematic_slide_corner", {{"durationS", 1}}), json(nullptr));
}

TEST(OnboardingEnd, FinishingTheTutorialCompletesOnboardingAndCancellingLeavesTheProgram) {
    FlowRig rig;
    rig.host.wins.w["companion-chat"];
    rig.store.tutorial_active = true;
    rig.host.wins.w["onboarding"].shown = true;
    EXPECT_EQ(*rig.call("tutorial_finish"), json(nullptr));
    EXPECT_FALSE(rig.store.tutorial_active);
    EXPECT_TRUE(rig.store.is_complete());
    EXPECT_FALSE(rig.host.wins.w["onboarding"].shown);
    EXPECT_TRUE(rig.host.wins.w["companion-chat"].above);
    EXPECT_EQ(rig.seen, 1);
    EXPECT_GE(rig.menus, 1);
    EXPECT_GE(rig.publishes, 1);
    EXPECT_TRUE(rig.host.quits.empty());

    FlowRig other;
    other.host.wins.w["onboarding"].shown = true;
    other.host.wins.w["companion"].shown = true;
    EXPECT_EQ(*other.call("cancel_onboarding", {{"beat", "consent"}, {"attemptId", "a-1"}}), json(nullptr));
    EXPECT_FALSE(other.host.wins.w["onboarding"].shown);
    EXPECT_FALSE(other.host.wins.w["companion"].shown);
    EXPECT_EQ(other.surfaces_closed, 1) << "the aquarium's surfaces are put away too";
    ASSERT_FALSE(other.analytics.empty());
    EXPECT_EQ(other.analytics.back().first, "onboarding_cancelled");
    EXPECT_EQ(other.analytics.back().second,
              (json{{"source", "close_button"}, {"beat", "consent"}, {"stage", nullptr}, {"attempt_id", "a-1"}}));
    EXPECT_EQ(other.host.quits, std::vector<std::string>{"onboarding_cancel"});
    EXPECT_FALSE(other.store.is_complete()) << "cancelling completes nothing";
    EXPECT_FALSE(other.call("cancel_onboarding", {{"beat", 3}})) << "a beat that is not text is refused";
}

TEST(OnboardingRaise, TheGuideDuringTheTutorialElseTheWindowPlacedAfreshWhenItWasHidden) {
    FlowRig rig;
    rig.host.wins.w["onboarding"].frame = {5, 5, 100, 100};
    std::optional<bool> visible = false;
    rig.flow = std::make_shared<OnboardingFlow>([&] {
        auto d = rig.deps;
        d.window_visible = [&](const std::string&) { return visible; };
        return d;
    }());
    rig.flow->raise_onboarding();
    EXPECT_TRUE(rig.host.wins.w["onboarding"].shown);
    EXPECT_NE(rig.host.wins.w["onboarding"].frame, (ScreenRect{5, 5, 100, 100})) << "placed afresh";

    // Shown already: brought forward where it is.
    rig.host.wins.w["onboarding"].frame = {5, 5, 100, 100};
    visible = true;
    rig.flow->raise_onboarding();
    EXPECT_EQ(rig.host.wins.w["onboarding"].frame, (ScreenRect{5, 5, 100, 100}));

    // During the tutorial the guide panel comes back instead, and the page hears it.
    rig.store.tutorial_active = true;
    rig.host.wins.w["onboarding"].shown = false;
    rig.flow->raise_onboarding();
    EXPECT_FALSE(rig.host.wins.w["onboarding"].shown);
    EXPECT_EQ(rig.host.last("tarnwick:onboarding-guide-ready@onboarding"), (json{{"source", "raise"}}));
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
