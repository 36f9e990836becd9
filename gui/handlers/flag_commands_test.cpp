#include "gui/handlers/flag_commands.h"

#include <gtest/gtest.h>

#include "gui/handlers/test_host.h"
#include "gui/shell/analytics_flags.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/settings/source.h"
#include "base/fs.h"

namespace tarnwick::gui::handlers {
namespace {

using tarnwick::testing::DaemonReply;

TEST(FlagCommands, PanelAndRefreshFromTheTestFlagsAddress) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    tarnwick::testing::FakeDaemon peer;
    env.set("TARNWICK_E2E", "1");
    env.set("TARNWICK_E2E_FLAGS_URL", " http://127.0.0.1:" + std::to_string(peer.port()) + "/flags ");
    auto store = std::make_shared<flags::FlagStore>(tmp.path() / "flags.json");
    CommandTable table;
    register_flag_commands(table, {store, analytics::remote_flags_fetcher([] { return std::string("anon-1"); }, {}),
                                   settings::SettingsSource().reader()});
    test::RecordingHost host;

    auto panel = *test::call(table, "flags_panel", json::object(), &host);
    EXPECT_EQ(panel["visible"], true);
    EXPECT_EQ(panel["remote_fetched_at"], nullptr);
    EXPECT_EQ(panel["on"], json::parse(R"({"aquarium_redesign":false,"aquarium_windows_glass":false,)"
                                       R"("office_ax_mode":false,"tarnwick_key_event_tap":true})"));
    EXPECT_TRUE(panel["secrets"].empty());
    // The settings, each at its default while none is stored.
    ASSERT_EQ(panel["settings"].size(), 2u);
    EXPECT_EQ(panel["settings"][1],
              json::parse(R"({"key":"aquarium_free_drop","name":"Free drop","description":"What the quib floats in when the )"
                          R"(drop is out on the desktop, away from every edge: a clear glass bubble or none.","value":"glass",)"
                          R"("default":"glass","stored":null,"kind":{"type":"choice","choices":[{"value":"glass","label":)"
                          R"("Clear glass bubble"},{"value":"none","label":"No bubble"}]}})"));

    // The service answers: a known flag switches, an unknown one is dropped.
    peer.on("/flags", DaemonReply{200, R"({"flags":{"feature-aquarium-redesign":{"enabled":true},"feature-nope":{"enabled":true}}})"});
    ASSERT_TRUE(test::call(table, "flags_refresh", json::object(), &host));
    EXPECT_TRUE(store->is_enabled("aquarium_redesign"));
    EXPECT_FALSE(store->snapshot().remote.contains("feature-nope"));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "tarnwick:flags-changed");
    EXPECT_TRUE((*test::call(table, "flags_panel", json::object(), &host))["remote_fetched_at"].is_number());
    // The request is the flags request of the installation (signed out).
    auto asked = peer.requests_to("/flags");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(json::parse(asked[0].body)["distinct_id"], "anon-1");

    // Malformed or failing answers keep the last good flags and say so.
    for (auto reply : {DaemonReply{200, R"({"featureFlags":{"feature-aquarium-redesign":{"enabled":false}}})"},
                       DaemonReply{200, R"({"flags":{"feature-aquarium-redesign":{"enabled":false}},"errorsWhileComputingFlags":true})"},
                       DaemonReply{500, "{}"}, DaemonReply{200, "<html>"}}) {
        peer.on("/flags", reply);
        auto r = test::call(table, "flags_refresh", json::object(), &host);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "PostHog did not answer; showing the last known flags");
        EXPECT_TRUE(store->is_enabled("aquarium_redesign"));
    }
    EXPECT_EQ(host.events.size(), 1u);

    // An answer that is not on is off.
    peer.on("/flags", DaemonReply{200, R"({"flags":{"feature-aquarium-redesign":{"enabled":"true"}}})"});
    ASSERT_TRUE(test::call(table, "flags_refresh", json::object(), &host));
    EXPECT_FALSE(store->is_enabled("aquarium_redesign"));
}

TEST(FlagCommands, NoServiceMeansNoRefresh) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("TARNWICK_E2E", std::nullopt);
    env.set("HOME", tmp.path().string());
    auto store = std::make_shared<flags::FlagStore>(tmp.path() / "flags.json");
    CommandTable table;
    register_flag_commands(table, {store, {}, settings::SettingsSource().reader()});
    EXPECT_FALSE(test::call(table, "flags_refresh", json::object()));
    // Settings without an analytics service: no request either.
    CommandTable configured;
    const analytics::AnalyticsSettingsRead no_service = [] { return std::optional<analytics::AnalyticsSettings>(); };
    register_flag_commands(configured,
                           {store, analytics::remote_flags_fetcher([] { return std::string("anon-1"); }, no_service)});
    auto r = test::call(configured, "flags_refresh", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PostHog did not answer; showing the last known flags");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "flags.json"));
}

// The Debug page's changes, each seen in flags.json, in the panel the page
// reads and in the event every window reloads on.
TEST(FlagCommands, TheDebugPagesChangesAreStoredAndApplied) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("TARNWICK_FLAGS", std::nullopt);
    auto store = std::make_shared<flags::FlagStore>(tmp.path() / "flags.json");
    CommandTable table;
    register_flag_commands(table, {store, {}, settings::SettingsSource().reader()});
    struct Row {
        const char* command;
        json args;
        std::string error;        // empty: the change is taken
        const char* stored;       // flags.json afterwards, or nullptr when it is not written
    };
    const std::vector<Row> rows = {
        {"flags_set_override", {{"key", "aquarium_redesign"}}, "invalid args `state`", nullptr},
        {"flags_set_override", {{"key", "aquarium_redesign"}, {"state", "maybe"}},
         "unknown override `maybe`: expected remote, on or off", nullptr},
        {"flags_set_override", {{"key", "chat"}, {"state", "on"}}, "no feature flag named `chat` in this build", nullptr},
        {"flags_set_setting", {{"key", "aquarium_free_drop"}, {"value", "fog"}},
         "`fog` is not a choice of aquarium_free_drop", nullptr},
        {"flags_set_setting", {{"key", "k"}, {"value", "v"}}, "no experimental setting named `k` in this build", nullptr},
        {"flags_set_secret", {{"key", "k"}, {"value", "sk-123"}}, "no key named `k` in this build", nullptr},
        {"flags_set_secret", {{"key", "k"}, {"value", 5}}, "invalid args `value`", nullptr},
        {"flags_set_override", {{"key", "aquarium_redesign"}, {"state", "on"}}, "",
         R"({"overrides":{"aquarium_redesign":true},"remote":{},"remote_fetched_at":null,"settings":{}})"},
        {"flags_set_setting", {{"key", "aquarium_free_drop"}, {"value", "none"}}, "",
         R"({"overrides":{"aquarium_redesign":true},"remote":{},"remote_fetched_at":null,"settings":{"aquarium_free_drop":"none"}})"},
        {"flags_set_override", {{"key", "tarnwick_key_event_tap"}, {"state", "off"}}, "",
         R"({"overrides":{"aquarium_redesign":true,"tarnwick_key_event_tap":false},"remote":{},"remote_fetched_at":null,)"
         R"("settings":{"aquarium_free_drop":"none"}})"},
        {"flags_set_override", {{"key", "tarnwick_key_event_tap"}, {"state", "remote"}}, "",
         R"({"overrides":{"aquarium_redesign":true},"remote":{},"remote_fetched_at":null,"settings":{"aquarium_free_drop":"none"}})"},
        {"flags_set_setting", {{"key", "aquarium_free_drop"}, {"value", nullptr}}, "",
         R"({"overrides":{"aquarium_redesign":true},"remote":{},"remote_fetched_at":null,"settings":{}})"},
    };
    std::string last_file;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
        test::RecordingHost host;
        auto a = test::call(table, r.command, r.args, &host);
        const auto file = tarnwick::try_read_file(tmp.path() / "flags.json");
        if (r.error.empty()) {
            ASSERT_TRUE(a) << a.error().message();
            EXPECT_EQ(*a, nullptr);
            ASSERT_TRUE(file);
            EXPECT_EQ(json::parse(*file), json::parse(r.stored));
            ASSERT_EQ(host.events.size(), 1u);
            EXPECT_EQ(host.events[0].first, "tarnwick:flags-changed");
            last_file = *file;
        } else {
            ASSERT_FALSE(a);
            EXPECT_TRUE(a.error().message().starts_with(r.error)) << a.error().message();
            EXPECT_EQ(file ? *file : "", last_file);
            EXPECT_TRUE(host.events.empty());
        }
    }
    // The override is the flag's value now, and the panel row says so.
    EXPECT_TRUE(store->is_enabled("aquarium_redesign"));
    auto panel = *test::call(table, "flags_panel", json::object());
    ASSERT_EQ(panel["flags"].size(), 4u);
    EXPECT_EQ(panel["flags"][0]["key"], "aquarium_redesign");
    EXPECT_EQ(panel["flags"][0], json::parse(R"({"key":"aquarium_redesign","name":"Aquarium drop","description":)" +
                                             json(std::string(flags::registry()[0].flags[0].description)).dump() +
                                             R"(,"enabled":true,"override":true,"remote":null,"default":false,"source":"override"})"));
    // The environment still wins, and its rows say where the value comes from.
    env.set("TARNWICK_FLAGS", "-aquarium_redesign, office_ax_mode");
    panel = *test::call(table, "flags_panel", json::object());
    EXPECT_EQ(panel["flags"][0]["enabled"], false);
    EXPECT_EQ(panel["flags"][0]["source"], "env");
    EXPECT_EQ(panel["flags"][0]["override"], true);
    // An unreadable flags.json is not written over by a change.
    ASSERT_TRUE(tarnwick::write_file_atomic(tmp.path() / "flags.json", "{\"overrides\": {\"x\": 1}"));
    auto r = test::call(table, "flags_set_override", {{"key", "aquarium_redesign"}, {"state", "off"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("fix or remove it first"), std::string::npos) << r.error().message();
    EXPECT_EQ(*tarnwick::try_read_file(tmp.path() / "flags.json"), "{\"overrides\": {\"x\": 1}");
}


// The refreshes nobody asks for, seen as the order of fetches and waits.
TEST(FlagRefreshSchedule, OneAtOnceThenThirtyMinutesAfterEachAndOnePerSignInChange) {
    tarnwick::testing::TempDir tmp;
    auto store = std::make_shared<flags::FlagStore>(tmp.path() / "flags.json");
    std::vector<std::string> seen;
    bool reachable = false;
    FlagCommandDeps deps{store,
                         [&]() -> Result<std::map<std::string, bool>> {
                             seen.push_back("fetch");
                             if (!reachable) return fail("flags endpoint unreachable");
                             return std::map<std::string, bool>{{"feature-aquarium-redesign", true}};
                         },
                         {}};
    test::RecordingHost host;
    std::stop_source stop;
    int waits = 0;
    auto sleep = [&](const std::stop_token&, std::chrono::milliseconds d) {
        seen.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " min");
        // A sign-in change while the loop waits: a refresh of its own at once.
        if (++waits == 2) refresh_on_auth_change(deps, &host, [](std::function<void()> f) { f(); })(true);
        if (waits == 3) reachable = true;
        if (waits == 4) stop.request_stop();
        return !stop.stop_requested();
    };
    run_periodic_refresh(deps, &host, stop.get_token(), sleep);
    // The service unreachable at first: the rhythm holds; the extra refresh
    // moves nothing; the loop ends with its stop.
    EXPECT_EQ(seen, (std::vector<std::string>{"fetch", "wait 30 min", "fetch", "wait 30 min", "fetch", "fetch",
                                              "wait 30 min", "fetch", "wait 30 min"}));
    EXPECT_TRUE(store->is_enabled("aquarium_redesign"));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "tarnwick:flags-changed");

    // Three sign-in changes within a second: three refreshes, each its own job.
    std::vector<std::function<void()>> jobs;
    auto changed = refresh_on_auth_change(deps, &host, [&](std::function<void()> f) { jobs.push_back(std::move(f)); });
    seen.clear();
    for (bool in : {false, true, false}) changed(in);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_TRUE(seen.empty());
    for (auto& j : jobs) j();
    EXPECT_EQ(seen, (std::vector<std::string>{"fetch", "fetch", "fetch"}));
}

}  // namespace
}  // namespace tarnwick::gui::handlers
