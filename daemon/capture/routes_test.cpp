#include "daemon/capture/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/settings/blacklist.h"
#include "core/settings/config.h"
#include "core/settings/managed.h"
#include "daemon/capture/health.h"
#include "daemon/capture/store.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

#include <filesystem>
#include <unistd.h>
#include "daemon/runtime/state.h"
#include "testing/test_routes.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

class CaptureRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(register_capture_routes(table_, live_));
        state_ = state::AppState::restore(state::StateSettings{});
        ctx_.app = state_;
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    // The status read once the clock has moved past a pause that ended now.
    bool eventually_not_paused() {
        for (int i = 0; i < 40; ++i) {
            auto st = get("/capture/status");
            if (st && *st == nlohmann::json{{"paused", false}, {"indefinite", false}, {"paused_until", nullptr},
                                            {"off_hours", false}})
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    server::RouteResult get(std::string_view path) {
        server::QueryMap q;
        return tarnwick::testing::route_get(table_, path, q, ctx_);
    }
    std::shared_ptr<CaptureLive> live_ = std::make_shared<CaptureLive>();
    server::RouteTable table_;
    std::shared_ptr<state::AppState> state_;
    server::RouteContext ctx_;
};

TEST_F(CaptureRoutes, PauseResumeAndStatus) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::string_view body : {"", "{}", "[]", "{\"duration_s\":null}", "{\"duration_s\":9223372036854775807}",
                                  "[18446744073709551615]"}) {
        auto r = post("/capture/pause", body);
        ASSERT_TRUE(r.has_value()) << body;
        EXPECT_EQ((*r)["indefinite"], true) << body;
        EXPECT_TRUE((*r)["paused_until"].is_null()) << body;
    }
    auto timed = post("/capture/pause", "{\"duration_s\":1800}");
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ((*timed)["indefinite"], false);
    EXPECT_GE((*timed)["paused_until"].get<std::int64_t>(), now + 1800);
    for (std::string_view bad : {"{\"duration_s\":1.5}", "{\"duration_s\":\"60\"}", "nope"}) {
        auto r = post("/capture/pause", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().message.starts_with("invalid body: ")) << r.error().message;
    }
    // A pause into the past is refused (the duration is unsigned) and
    // leaves the pause in force as it is.
    struct Past {
        const char* body;
        const char* message;
    };
    for (const Past& p : {Past{"{\"duration_s\":-60}", "invalid body: invalid value: integer `-60`, expected a whole number of 0 or more (line 1, column 17)"},
                          Past{"{\"duration_s\":-9223372036854775808}",
                               "invalid body: invalid value: integer `-9223372036854775808`, expected a whole number of 0 or more (line 1, column 34)"}}) {
        const std::string_view past = p.body;
        auto r = post("/capture/pause", past);
        ASSERT_FALSE(r.has_value()) << past;
        EXPECT_EQ(r.error().message, p.message);
        EXPECT_EQ(r.error().status(), 400);
        EXPECT_EQ((*get("/capture/status"))["paused_until"], (*timed)["paused_until"]) << past;
    }
    // Zero pauses until now: the reply says so, and by the next read the
    // pause is over.
    auto zero = post("/capture/pause", "{\"duration_s\":0}");
    ASSERT_TRUE(zero.has_value());
    const auto until = (*zero)["paused_until"].get<std::int64_t>();
    EXPECT_GE(until, now);
    EXPECT_LE(until, now + 5);
    EXPECT_EQ(*zero, (nlohmann::json{{"paused", true}, {"indefinite", false}, {"paused_until", until},
                                     {"off_hours", false}}));
    ASSERT_TRUE(eventually_not_paused());
    auto resumed = post("/capture/resume", R"({"not":"read"})");
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(*resumed, (nlohmann::json{{"paused", false}, {"indefinite", false}, {"paused_until", nullptr},
                                        {"off_hours", false}}));
    state_->set_capture_windows(state::CaptureWindows::from_texts("never", "", "", "never", "", ""));
    EXPECT_EQ((*get("/capture/status"))["off_hours"], true);
}

TEST_F(CaptureRoutes, ForegroundInfoHonoursPauseBlacklistAndRedacts) {
    CaptureFrame f;
    f.app = "notepad";
    f.title = "notes";
    f.content = "password: hunter22";
    f.captured_at = std::chrono::system_clock::now();
    live_->latest.set(f);
    auto r = get("/capture/foreground-info");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["app"], "notepad");
    EXPECT_EQ((*r)["url"], "");

    state_->pause_capture(std::nullopt);
    EXPECT_EQ((*get("/capture/foreground-info"))["app"], "");
    EXPECT_EQ((*get("/capture/frontmost-title"))["window_title"], "");
    state_->set_capture_pause(0);

    // Live reads when the sample is old: blacklisted and private windows
    // give nothing, others come back redacted.
    f.captured_at -= 30s;
    live_->latest.set(f);
    struct Case {
        const char* app;
        const char* title;
        std::optional<std::string> url;
        const char* want_app;
    } cases[] = {{"Chrome.exe", "x - Google Chrome (Incognito)", std::nullopt, ""},
                 {"Chrome.exe", "Sign in", std::string("https://accounts.google.com/"), ""},
                 {"Chrome.exe", "Docs", std::string("https://bob:pa55word@docs.example/"), "chrome"}};
    for (const auto& c : cases) {
        live_->set_reader([&]() -> Result<CaptureFrame> {
            CaptureFrame live;
            live.app = c.app;
            live.title = c.title;
            live.url = c.url;
            live.content = "mysql --password=Xy7hunter2";
            return live;
        });
        auto info = get("/capture/foreground-info");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ((*info)["app"], c.want_app) << c.title;
        EXPECT_EQ(info->dump().find("pa55word"), std::string::npos);
        EXPECT_EQ(info->dump().find("Xy7hunter2"), std::string::npos);
    }
}

TEST_F(CaptureRoutes, HealthAndAccessibility) {
    auto h = get("/health/capture");
    ASSERT_TRUE(h.has_value());
    for (const char* key : {"last_real_capture_at", "last_attempt_at", "consecutive_empty", "consecutive_errors",
                            "total_attempts", "real_captures", "storage_full", "storage_full_since",
                            "paused_rests", "interaction_hook_installed"})
        EXPECT_TRUE(h->contains(key)) << key;
    EXPECT_EQ((*h)["storage_full"], (*h)["storage_full_since"] != 0);
    // The hook's state is its recorder's, asked afresh at every call.
    EXPECT_EQ((*h)["interaction_hook_installed"], false);
    struct Hook final : state::RecordingListener {
        bool set = false;
        void on_start(std::int64_t) override { set = true; }
        void on_stop(std::int64_t, std::int64_t) override { set = false; }
        bool installed() const override { return set; }
    };
    state_->set_recording_listener(std::make_shared<Hook>());
    state_->start_recording();
    EXPECT_EQ((*get("/health/capture"))["interaction_hook_installed"], true);
    state_->stop_recording();
    EXPECT_EQ((*get("/health/capture"))["interaction_hook_installed"], false);
    auto ax = get("/ax-trusted");
    ASSERT_TRUE(ax.has_value());
    EXPECT_EQ((*ax)["trusted"], true);
    EXPECT_EQ((*ax)["control"], true);
    EXPECT_EQ(*post("/request-accessibility-permission", R"({"not":"read"})"), (nlohmann::json{{"trusted", true}}));
}

TEST_F(CaptureRoutes, BlacklistReplacesTheUserListAndPersistsIt) {
    // The settings file goes to a temporary profile folder.
    auto home = std::filesystem::temp_directory_path() / ("tw-capture-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    auto r = post("/capture/blacklist",
                  R"({"rules":[{"kind":"domain","pattern":"https://WWW.Example.com/x"},)"
                  R"({"kind":"domain","pattern":"example.com"},{"kind":"app","pattern":"  "},)"
                  R"({"kind":"domain","pattern":"accounts.google.com"},{"kind":"app","pattern":"Diary","x":1}]})");
    ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["rules"], nlohmann::json::parse(R"([{"kind":"domain","pattern":"example.com"},)"
                                                   R"({"kind":"app","pattern":"Diary"}])"));
    EXPECT_EQ((*r)["already_built_in"],
              nlohmann::json::parse(R"([{"kind":"domain","pattern":"accounts.google.com"}])"));
    EXPECT_TRUE(state_->is_blacklisted("diary", "", std::nullopt, std::nullopt));
    auto listed = get("/capture/blacklist");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["rules"], (*r)["rules"]);
    EXPECT_FALSE((*listed)["builtin"].empty());
    auto cfg = config::load_config_at(home / ".tarnwick" / "config.toml", home / "none.toml");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
    EXPECT_EQ(cfg->capture_blacklist.size(), 2u);
    std::filesystem::remove_all(home);
    for (std::string_view bad : {R"({"rules":[{"kind":"app"}]})", R"({})", "[1"})
        EXPECT_FALSE(post("/capture/blacklist", bad).has_value()) << bad;
}

// The list as the daemon has always written it: the built-in, the
// organisation's and the user's rules, each rule its kind and pattern.
TEST_F(CaptureRoutes, BlacklistListKeepsItsBytes) {
    const auto rules_text = [](const std::vector<blacklist::BlacklistRule>& rules) {
        std::string out = "[";
        for (const auto& r : rules) {
            if (out.size() > 1) out += ",";
            out += "{\"kind\":" + nlohmann::json(r.kind).dump() + ",\"pattern\":" + nlohmann::json(r.pattern).dump() + "}";
        }
        return out + "]";
    };
    const auto policy = managed::current_policy();
    const std::string managed_rules =
        rules_text(policy ? policy->capture_exclusions : std::vector<blacklist::BlacklistRule>{});
    ASSERT_FALSE(blacklist::builtin_rules().empty());
    for (const std::vector<blacklist::BlacklistRule>& user :
         {std::vector<blacklist::BlacklistRule>{}, {{"app", "Diary"}, {"domain", "bank.example"}},
          {{"app", "Caf\u00e9 \"Notes\""}}}) {
        state_->set_blacklist_rules(user);
        auto listed = get("/capture/blacklist");
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        EXPECT_EQ(listed->dump(), "{\"builtin\":" + rules_text(blacklist::builtin_rules()) + ",\"managed\":" +
                                      managed_rules + ",\"rules\":" + rules_text(user) + "}");
    }
}

TEST_F(CaptureRoutes, BlacklistThatCannotBeSavedIsRefusedAndNotPutInForce) {
    auto home = std::filesystem::temp_directory_path() / ("tw-capture-routes-unsaved-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    // The settings writers' lock cannot be taken: its file is a folder.
    std::filesystem::create_directories(home / ".tarnwick" / "config.toml.lock");
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    state_->set_blacklist_rules({{"app", "Keep"}});
    auto r = post("/capture/blacklist", R"({"rules":[{"kind":"app","pattern":"Diary"}]})");
    ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Failed to persist blacklist: ")) << r.error().message;
    EXPECT_FALSE(state_->is_blacklisted("diary", "", std::nullopt, std::nullopt));
    EXPECT_TRUE(state_->is_blacklisted("keep", "", std::nullopt, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(home / ".tarnwick" / "config.toml"));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tarnwick::capture

namespace tarnwick::capture {
namespace {

TEST_F(CaptureRoutes, InstalledAppsListsCapturedApplicationsWithoutSystemChrome) {
    EXPECT_EQ(*get("/capture/installed-apps"), (nlohmann::json{{"apps", nlohmann::json::array()}}))
        << "no database attached: no names";
    db::testing::TempDir dir;
    auto d = db::open_database(dir.path());
    ASSERT_TRUE(d.has_value());
    ctx_.db = *d;
    EXPECT_EQ(*get("/capture/installed-apps"), (nlohmann::json{{"apps", nlohmann::json::array()}})) << "fresh database";
    int n = 0;
    for (const char* app : {"zed", "Chrome", " plasmashell ", "", "zed", "\xc3\x84pp", "chrome", "XFCE4-Panel"}) {
        SnapshotRow row;
        row.snapshot_id = "s" + std::to_string(n++);
        row.app = app;
        row.content = "text";
        ASSERT_TRUE((*d)->write([&](db::Connection& c) { return upsert_snapshot(c, row, db::AttentionGate{}); }));
    }
    EXPECT_EQ(*get("/capture/installed-apps"),
              (nlohmann::json{{"apps", {"Chrome", "chrome", "zed", "\xc3\x84pp"}}}));
    // A failing query is not reported: the list is empty.
    ASSERT_TRUE((*d)->write([](db::Connection& c) { return c.exec("DROP TABLE snapshots"); }));
    EXPECT_EQ(*get("/capture/installed-apps"), (nlohmann::json{{"apps", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tarnwick::capture
