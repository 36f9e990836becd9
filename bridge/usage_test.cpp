#include "bridge/usage.h"

#include <gtest/gtest.h>

#include "core/desktop/app_version.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bridge/daemon_address.h"
#include "bridge/daemon_client.h"
#include "bridge/test_util.h"
#include "core/api/test_records.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::bridge {
namespace {

using nlohmann::json;
using testing::FakeDaemon;
using testing::DaemonReply;
using test::TempDir;
using test::write_file;

constexpr const char* kGoodSession =
    R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"user-7","auth_kind":"better_auth"})";

TEST(SessionUserId, OnlyAWellFormedSessionNamesTheAccount) {
    struct Case {
        const char* what;
        std::optional<std::string> content;
        std::optional<std::string> user;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"good", kGoodSession, "user-7"},
        {"expired, with email and extras",
         R"({"access_token":"a","refresh_token":"r","expires_at":-5,"user_id":"u","email":"e@x","extra":[1],"auth_kind":"better_auth"})",
         "u"},
        {"email null", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":null,"auth_kind":"better_auth"})", "u"},
        {"empty user id", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"","auth_kind":"better_auth"})", std::nullopt},
        {"no auth kind", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u"})", std::nullopt},
        {"other auth kind", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","auth_kind":"magic"})", std::nullopt},
        {"duplicate member", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","user_id":"v","auth_kind":"better_auth"})", std::nullopt},
        {"missing refresh token", R"({"access_token":"a","expires_at":1,"user_id":"u","auth_kind":"better_auth"})", std::nullopt},
        {"expires_at as text", R"({"access_token":"a","refresh_token":"r","expires_at":"1","user_id":"u","auth_kind":"better_auth"})", std::nullopt},
        {"email a number", R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":3,"auth_kind":"better_auth"})", std::nullopt},
        {"trailing text", std::string(kGoodSession) + " x", std::nullopt},
        {"trailing white space", std::string(kGoodSession) + " \n", "user-7"},
        {"not JSON", "user-7", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "session.json";
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(session_user_id(file), c.user) << c.what;
    }
}

TEST(AnalyticsChannel, OffUnlessTheSettingsGiveAnAddressAndKey) {
    ::unsetenv("TARNWICK_E2E");
    struct Case {
        const char* what;
        std::optional<std::string> config;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"no settings file", std::nullopt, std::nullopt},
        {"no address", "mcp_port = 3333\n", std::nullopt},
        {"address and key", "analytics_host = \"relay.example\"\nanalytics_project_key = \"k\"\n",
         "https://relay.example/capture/"},
        {"address with scheme", "analytics_host = \"http://127.0.0.1:9/\"\nanalytics_project_key = \"k\"\n",
         "http://127.0.0.1:9/capture/"},
        {"no key", "analytics_host = \"relay.example\"\n", std::nullopt},
        {"broken file", "analytics_host = \n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.config) write_file(dir.path() / "config.toml", *c.config);
        const auto ch = analytics_channel_from_settings(dir.path() / "config.toml");
        EXPECT_EQ(ch ? std::optional<std::string>(ch->capture_url) : std::nullopt, c.url) << c.what;
    }
    TempDir dir;
    write_file(dir.path() / "config.toml", "analytics_host = \"relay.example\"\nanalytics_project_key = \"k\"\n");
    ::setenv("TARNWICK_E2E", "1", 1);
    EXPECT_FALSE(analytics_channel_from_settings(dir.path() / "config.toml").has_value())
        << "test mode keeps events local";
    ::unsetenv("TARNWICK_E2E");
}

struct UsageFixture {
    TempDir dir;
    FakeDaemon daemon{"tok"};
    FakeDaemon relay;
    std::filesystem::path token_file = dir.path() / "api-token";
    std::shared_ptr<DaemonClient> client;
    UsageFixture() {
        write_file(port_file_for(token_file), std::to_string(daemon.port()));
        client = std::make_shared<DaemonClient>(token_file, std::string("tok"));
    }
    AnalyticsChannel channel() const {
        return {"http://127.0.0.1:" + std::to_string(relay.port()) + "/capture/", "phc_key"};
    }
};

TEST(UsageReporter, EventsCarryTheAccountAndStandardProperties) {
    UsageFixture f;
    write_file(f.dir.path() / "session.json", kGoodSession);
    UsageReporter usage(f.client, f.dir.path() / "session.json", f.channel());
    usage.track_event("tarnwick_mcp_tool_call", json{{"tool", "search_memory"}, {"ok", true}, {"os", "caller"}});
    usage.wait_for_pending_sends(std::chrono::seconds(20));
    const auto got = f.relay.requests_to("/capture/");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("authorization"), std::nullopt);
    const json body = json::parse(got[0].body);
    EXPECT_EQ(body, (json{{"api_key", "phc_key"},
                          {"event", "tarnwick_mcp_tool_call"},
                          {"distinct_id", "user-7"},
                          {"properties",
                           {{"tool", "search_memory"},
                            {"ok", true},
                            {"app_version", std::string(app_version::APP_VERSION)},
                            {"os", "linux"},
                            {"source", "mcp_shim"}}}}));
    EXPECT_EQ(got[0].body, body.dump()) << "members in byte order, compact";
}

TEST(UsageReporter, NothingLeavesWithoutSessionOrChannel) {
    UsageFixture f;
    {
        UsageReporter no_session(f.client, f.dir.path() / "session.json", f.channel());
        no_session.track_event("e", json::object());
        no_session.wait_for_pending_sends(std::chrono::seconds(20));
    }
    write_file(f.dir.path() / "session.json", kGoodSession);
    {
        UsageReporter no_channel(f.client, f.dir.path() / "session.json", std::nullopt);
        no_channel.track_event("e", json::object());
        no_channel.wait_for_pending_sends(std::chrono::seconds(20));
        // Counts to the daemon do not depend on analytics.
        no_channel.count_mcp_call();
        ASSERT_TRUE(f.daemon.wait_for("/stats/record", 1));
    }
    EXPECT_TRUE(f.relay.requests().empty());
    EXPECT_EQ(json::parse(f.daemon.requests_to("/stats/record")[0].body), (json{{"kind", "mcp_call"}}));
    EXPECT_GE(api::test::expect_bodies_fit_their_records(f.daemon.requests()), 1u);
}

TEST(UsageReporter, OneHeartbeatThreadFollowsTheLatestClient) {
    UsageFixture f;
    UsageReporter usage(f.client, f.dir.path() / "session.json", std::nullopt, std::chrono::milliseconds(20));
    usage.start_heartbeat(json{{"name", "first"}, {"version", nullptr}});
    usage.start_heartbeat(json{{"name", "second"}, {"version", "2.0"}});
    EXPECT_EQ(usage.heartbeat_threads_started(), 1);
    ASSERT_TRUE(f.daemon.wait_for("/mcp/client-hello", 2));
    const auto beats = f.daemon.requests_to("/mcp/client-hello");
    EXPECT_EQ(json::parse(beats.back().body), (json{{"heartbeat", true}, {"name", "second"}, {"version", "2.0"}}));
}

TEST(UsageReporter, ACountWaitsForTheAnswersBeingWorkedOut) {
    UsageFixture f;
    f.daemon.on("/search", DaemonReply{200, "[]"});
    {
        UsageReporter usage(f.client, f.dir.path() / "session.json", std::nullopt, std::chrono::seconds(60),
                            std::chrono::minutes(10));
        // Two calls overlap; their counts go once neither is being answered.
        usage.answering_started();
        usage.answering_started();
        usage.count_mcp_call();
        usage.count_mcp_call();
        usage.answering_finished();
        // A search stands in for the answer still being worked out: it
        // reaches the daemon while both counts wait.
        ASSERT_TRUE(f.client->get("/search?q=a&limit=20").has_value());
        EXPECT_TRUE(f.daemon.requests_to("/stats/record").empty());
        usage.answering_finished();
        ASSERT_TRUE(f.daemon.wait_for("/stats/record", 2));
    }
    const auto all = f.daemon.requests();
    const auto at = [&](const char* path) {
        return std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.path() == path; }) - all.begin();
    };
    EXPECT_LT(at("/search"), at("/stats/record"));

    // A call that never ends holds a count no longer than the limit.
    UsageReporter usage(f.client, f.dir.path() / "session.json", std::nullopt, std::chrono::seconds(60),
                        std::chrono::milliseconds(50));
    usage.answering_started();
    usage.count_mcp_call();
    EXPECT_TRUE(f.daemon.wait_for("/stats/record", 3));
    usage.answering_finished();
}

TEST(UsageReporter, CountsStillWaitingAreSentAtTheEndOfInput) {
    UsageFixture f;
    UsageReporter usage(f.client, f.dir.path() / "session.json", std::nullopt);
    usage.answering_started();
    usage.count_mcp_call();
    usage.answering_finished();
    usage.wait_for_pending_sends(std::chrono::seconds(20));
    EXPECT_EQ(f.daemon.requests_to("/stats/record").size(), 1u);
}

TEST(UsageReporter, RelayFailureIsLoggedAndWaitEnds) {
    UsageFixture f;
    test::LogCapture log;
    write_file(f.dir.path() / "session.json", kGoodSession);
    const testing::ClosedLoopbackPort closed_port;
    const std::uint16_t closed = closed_port.port();
    UsageReporter usage(f.client, f.dir.path() / "session.json",
                        AnalyticsChannel{"http://127.0.0.1:" + std::to_string(closed) + "/capture/", "k"});
    usage.track_event("e", json::object());
    usage.wait_for_pending_sends(std::chrono::seconds(20));
    EXPECT_TRUE(log.contains("analytics post failed: "));
}

}  // namespace
}  // namespace tarnwick::bridge
