#include "bridge/daemon_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/daemon_address.h"
#include "bridge/test_util.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"
#include "testing/other_os_words.h"

namespace tarnwick::bridge {
namespace {

using testing::FakeDaemon;
using testing::DaemonReply;
using test::TempDir;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fixture {
    TempDir dir;
    std::filesystem::path token_file = dir.path() / ".tarnwick" / "api-token";
    void point_at(std::uint16_t port) { test::write_file(port_file_for(token_file), std::to_string(port) + "\n"); }
};

TEST(DaemonGet, TurnsAnswersIntoTextOrErrorText) {
    FakeDaemon daemon(kToken);
    Fixture f;
    f.point_at(daemon.port());
    DaemonClient client(f.token_file, std::string(kToken));
    struct Case {
        DaemonReply reply;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{200, R"({"b":1,"a":[]})"}, true, "{\n  \"a\": [],\n  \"b\": 1\n}"},
        {{200, R"([{"z":{},"y":"\u00e9"}])"}, true, "[\n  {\n    \"y\": \"\xC3\xA9\",\n    \"z\": {}\n  }\n]"},
        {{200, "ok", "text/plain"}, true, "ok"},
        {{200, "{\"a\":1} trailing", "text/plain"}, true, "{\"a\":1} trailing"},
        {{200, "bad \xFF byte", "text/plain"}, true, "bad \xEF\xBF\xBD byte"},
        {{204, ""}, true, ""},
        {{404, R"({"error":"no such route"})"}, false, R"(Daemon returned HTTP 404 Not Found: {"error":"no such route"})"},
        {{503, R"({"error":"Tarnwick is still starting up"})"},
         false,
         R"(Daemon returned HTTP 503 Service Unavailable: {"error":"Tarnwick is still starting up"})"},
        {{500, "boom", "text/plain"}, false, "Daemon returned HTTP 500 Internal Server Error: boom"},
        {{599, ""}, false, "Daemon returned HTTP 599 <unknown status code>: "},
    };
    for (const auto& c : cases) {
        daemon.on("/r", c.reply);
        const auto got = client.get("/r?q=1");
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.text);
    }
    EXPECT_EQ(daemon.requests_to("/r").back().target, "/r?q=1");
}

TEST(DaemonGet, ReportsAnUnreachableDaemonWithItsBaseAddress) {
    Fixture f;
    const testing::ClosedLoopbackPort closed;
    const auto port = closed.port();
    f.point_at(port);
    DaemonClient client(f.token_file, std::string(kToken));
    const auto got = client.get("/search?q=x&limit=20");
    ASSERT_FALSE(got.has_value());
    const std::string prefix = "Cannot reach the Tarnwick daemon at http://127.0.0.1:" + std::to_string(port) +
                               ". Make sure the Tarnwick desktop program (tarnwick) is running in the background. "
                               "Error: ";
    EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(got.error().message().size(), prefix.size());

    FakeDaemon hangs_up;
    hangs_up.on("/r", DaemonReply{.hang_up = true});
    f.point_at(hangs_up.port());
    const auto cut = client.get("/r");
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().message().find("Cannot reach the Tarnwick daemon"), std::string::npos);
}

TEST(DaemonGet, TheAdviceNamesOnlyThisSystemsProgram) {
    EXPECT_EQ(testing::other_os_words(kDaemonDownAdvice), std::vector<std::string>{});
}

TEST(DaemonGet, WithoutTokenTheDaemonRefuses) {
    FakeDaemon daemon(kToken);
    Fixture f;
    f.point_at(daemon.port());
    DaemonClient client(f.token_file, std::nullopt);
    const auto got = client.get("/search?q=&limit=20");
    ASSERT_FALSE(got.has_value());
    // Without the token the listener cannot be proven: the query stays here.
    EXPECT_NE(got.error().message().find("Error: no API token to prove the daemon with"), std::string::npos) << got.error().message();
    EXPECT_TRUE(daemon.requests_to("/search").empty());
    EXPECT_TRUE(client.is_ready());  // "/health" needs no token
    // Only the daemon creates the token: the bridge made none, says what to
    // do, and takes the daemon's once it is there.
    EXPECT_FALSE(std::filesystem::exists(f.token_file));
    EXPECT_NE(got.error().message().find("quit and reopen it (or restart tarnwick_d)"), std::string::npos)
        << got.error().message();
    daemon.on("/search", DaemonReply{200, "[]"});
    test::write_file(f.token_file, std::string(kToken) + "\n");
    const auto later = client.get("/search?q=&limit=20");
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(daemon.requests_to("/search").size(), 1u);
}

TEST(DaemonClient, ASquatterGetsNoTokenQueryOrClientName) {
    // Programs on the daemon's port that answer /health like the daemon
    // (or not) but cannot prove that they hold the token.
    const std::vector<DaemonReply> imitations = {
        {200, R"({"service":"tarnwick_d","status":"ok","version":"0.1.69"})"},
        {200, R"({"service":"tarnwick_d","status":"starting"})"},
        {200, R"({"status":"ok"})"},
        {404, R"({"error":"nope"})"},
        {200, "<html>", "text/html"},
    };
    for (const auto& health : imitations) {
        FakeDaemon squatter;  // accepts any request and records it
        squatter.prove_listener(false);
        squatter.on("/health", health);
        Fixture f;
        f.point_at(squatter.port());
        test::LogCapture log;
        DaemonClient client(f.token_file, std::string(kToken));
        client.set_client_name("SecretClientName");
        const auto got = client.get("/search?q=private+words&limit=20");
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().message().find("is not the Tarnwick daemon"), std::string::npos) << got.error().message();
        EXPECT_FALSE(client.post_json(api::routes::post_mcp_client_hello, nlohmann::json{{"name", "SecretClientName"}}));
        EXPECT_FALSE(client.post_json(api::routes::post_stats_record, nlohmann::json{{"kind", "mcp_call"}}));
        EXPECT_FALSE(client.is_ready());
        EXPECT_TRUE(log.contains("is not the Tarnwick daemon")) << health.body;
        for (const auto& r : squatter.requests()) {
            EXPECT_EQ(r.target, "/health") << health.body;
            EXPECT_FALSE(r.header("authorization").has_value());
            EXPECT_FALSE(r.header("x-tarnwick-mcp-client").has_value());
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(DaemonClient, SendsTheTokenToTheDaemonThatProvedItself) {
    FakeDaemon daemon(kToken);
    daemon.on("/search", DaemonReply{200, "[]"});
    Fixture f;
    f.point_at(daemon.port());
    DaemonClient client(f.token_file, std::string(kToken));
    ASSERT_TRUE(client.get("/search?q=&limit=20").has_value());
    ASSERT_TRUE(client.post_json(api::routes::post_stats_record, nlohmann::json{{"kind", "mcp_call"}}).has_value());
    EXPECT_TRUE(client.is_ready());
    // The challenge goes without the token; once the listener proved
    // itself, every request carries it, the readiness check's too.
    for (const auto& r : daemon.requests()) {
        if (r.header("x-tarnwick-challenge")) EXPECT_FALSE(r.header("authorization").has_value());
        else EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken) << r.target;
    }
    EXPECT_EQ(daemon.requests_to("/search").size(), 1u);
}

TEST(DaemonClient, ProvesTheDaemonOncePerListeningSocket) {
    FakeDaemon daemon(kToken);
    if (!listener_proof::listener_socket(daemon.port())) GTEST_SKIP() << "this machine does not report listening sockets";
    daemon.on("/search", DaemonReply{200, "[]"});
    Fixture f;
    f.point_at(daemon.port());
    DaemonClient client(f.token_file, std::string(kToken));
    // Three tool calls as the dispatch makes them: the readiness check, the
    // usage count and the route. Only the first call's /health carries a
    // challenge: while the same socket listens, the proof kept holds.
    for (int call = 0; call < 3; ++call) {
        EXPECT_TRUE(client.is_ready());
        EXPECT_TRUE(client.post_json(api::routes::post_stats_record, nlohmann::json{{"kind", "mcp_call"}}).has_value());
        EXPECT_TRUE(client.get("/search?q=a&limit=20").has_value());
    }
    EXPECT_EQ(daemon.requests().size(), 9u);
    const auto health = daemon.requests_to("/health");
    ASSERT_EQ(health.size(), 3u);
    EXPECT_TRUE(health[0].header("x-tarnwick-challenge").has_value());
    EXPECT_FALSE(health[1].header("x-tarnwick-challenge").has_value());
    EXPECT_FALSE(health[2].header("x-tarnwick-challenge").has_value());
    // Without a readiness check first, the proof kept still serves.
    EXPECT_TRUE(client.get("/search?q=b&limit=20").has_value());
    EXPECT_EQ(daemon.requests_to("/health").size(), 3u);
}

TEST(DaemonClient, ReadinessNeedsStatusOkFromTheDaemon) {
    struct Case {
        DaemonReply health;
        bool ready;
    };
    const std::vector<Case> cases = {
        {{200, R"({"service":"tarnwick_d","status":"ok","version":"1"})"}, true},
        {{200, R"({"service":"tarnwick_d","status":"starting","phase":"migrating"})"}, false},
        {{200, R"({"service":"elsewhere","status":"ok"})"}, false},
        {{200, R"({"status":"ok"})"}, false},
        {{200, R"({"service":"tarnwick_d","status":1})"}, false},
        {{200, R"(["ok"])"}, false},
        {{503, R"({"service":"tarnwick_d","status":"ok"})"}, false},
        {{200, "ok", "text/plain"}, false},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon(kToken);
        daemon.on("/health", c.health);
        Fixture f;
        f.point_at(daemon.port());
        DaemonClient client(f.token_file, std::string(kToken));
        EXPECT_EQ(client.is_ready(), c.ready) << c.health.body;
    }
    Fixture f;
    const testing::ClosedLoopbackPort closed;
    f.point_at(closed.port());
    DaemonClient client(f.token_file, std::string(kToken));
    EXPECT_FALSE(client.is_ready());
}

TEST(DaemonClient, ClientHeaderCarriesTheCleanedClientName) {
    struct Case {
        std::string name;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"", "unknown"},
        {"Claude Desktop", "Claude Desktop"},
        {"  word\t", "word"},
        {"\xC3\xA9\xE2\x80\x94", "unknown"},
        {"caf\xC3\xA9 app", "caf app"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {"line\r\nbreak", "linebreak"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_header_value_for(c.name), c.header) << c.name;

    FakeDaemon daemon(kToken);
    Fixture f;
    f.point_at(daemon.port());
    DaemonClient client(f.token_file, std::string(kToken));
    (void)client.get("/time/rules");
    client.set_client_name("  Cursor\t");
    (void)client.get("/time/rules");
    const auto got = daemon.requests_to("/time/rules");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("x-tarnwick-mcp-client"), "unknown");
    EXPECT_EQ(got[1].header("x-tarnwick-mcp-client"), "Cursor");
}

TEST(DaemonClient, FollowsThePortFileOnEveryRequest) {
    FakeDaemon first(kToken), second(kToken);
    first.on("/time/rules", DaemonReply{200, R"({"rules":[]})"});
    second.on("/time/rules", DaemonReply{200, R"({"rules":[]})"});
    Fixture f;
    DaemonClient client(f.token_file, std::string(kToken));
    f.point_at(first.port());
    EXPECT_TRUE(client.get("/time/rules").has_value());
    f.point_at(second.port());
    EXPECT_TRUE(client.get("/time/rules").has_value());
    EXPECT_EQ(first.requests_to("/time/rules").size(), 1u);
    EXPECT_EQ(second.requests_to("/time/rules").size(), 1u);
    // The daemon on the new port proved itself before it got the token.
    EXPECT_EQ(second.requests_to("/health").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::bridge
