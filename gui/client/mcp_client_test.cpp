#include "gui/client/mcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/account/listener_proof.h"
#include "core/api/client_replies.h"
#include "gui/client/health.h"
#include "gui/client/test_listener.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/eventually.h"

namespace tarnwick::gui::client {
namespace {

// Routes of the fake daemon, not of the API.
constexpr api::Route kProbe{api::Method::get, "/probe"};
constexpr api::Route kProbePost{api::Method::post, "/probe"};
constexpr api::Route kSlow{api::Method::post, "/slow"};
constexpr api::Route kDown{api::Method::post, "/down"};

using namespace std::chrono_literals;
using testing::DaemonReply;
using testing::FakeDaemon;

McpClient client_for(std::uint16_t port, const std::string& token = "tok") {
    auto c = build_client_with_token(port, token);
    EXPECT_TRUE(c.has_value());
    return *c;
}

TEST(DaemonClientPort, AMoveAppliesOnlyToTheConfiguredPortItNames) {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    std::filesystem::create_directories(tmp.path() / ".tarnwick");
    std::ofstream(tmp.path() / ".tarnwick" / "api-token") << "the-daemons-token\n";
    DaemonPort ports;
    auto url = [&](std::uint16_t p) { return build_client(ports, p)->base_url(); };
    EXPECT_EQ(url(3333), "http://127.0.0.1:3333");
    ports.move(3333, 3334);
    EXPECT_EQ(ports.moved(), (3333u << 16) | 3334u);
    EXPECT_EQ(url(3333), "http://127.0.0.1:3334");
    EXPECT_EQ(url(4000), "http://127.0.0.1:4000");
    EXPECT_EQ(url(3334), "http://127.0.0.1:3334");
    // Moved back: every later client calls the configured port again, and a
    // second run's port knows nothing of this one's move.
    ports.clear();
    EXPECT_EQ(url(3333), "http://127.0.0.1:3333");
    ports.move(3333, 3340);
    DaemonPort other;
    EXPECT_EQ(build_client(other, 3333)->base_url(), "http://127.0.0.1:3333");
    EXPECT_EQ(client_for_port(3333)->base_url(), "http://127.0.0.1:3333");
}

TEST(DaemonClientBuild, TokenComesFromTheTokenFileAndControlCharactersAreRefused) {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    FakeDaemon daemon("secret-token");
    daemon.on_unmatched(DaemonReply{200, "{}"});
    // Only the daemon creates the token: without its file the client says
    // what to do and makes none of its own, which the daemon would refuse.
    auto none = client_for_port(daemon.port());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("is missing"), std::string::npos) << none.error().message;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".tarnwick" / "api-token"));
    std::filesystem::create_directories(tmp.path() / ".tarnwick");
    std::ofstream(tmp.path() / ".tarnwick" / "api-token") << "  secret-token\n";
    auto c = client_for_port(daemon.port());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->get_json(api::routes::get_capture_status));  // the fake refuses a wrong token with 401

    auto bad = build_client_with_token(3333, std::string("a\x01" "b"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("building auth header: "));
}

TEST(DaemonClientRequests, QueryPairsAreSentInOrderAndPercentEncoded) {
    FakeDaemon daemon("tok");
    daemon.on_unmatched(DaemonReply{200, "{}"});
    auto c = client_for(daemon.port());
    ASSERT_TRUE(list_wiki_pages(c, std::string("person"), 5));
    ASSERT_TRUE(c.get_json(api::routes::get_search, {{"q", "a b&c"}, {"x", ""}, {"u", "ä/"}}));
    ASSERT_TRUE(c.get_json(api::routes::get_todos));
    auto reqs = daemon.requests();
    // Each request is preceded by the listener proof on /health.
    std::erase_if(reqs, [](const testing::DaemonRequest& r) { return r.target == "/health"; });
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/wiki/list?limit=5&type=person");
    EXPECT_EQ(reqs[1].target, "/search?q=a%20b%26c&x=&u=%C3%A4%2F");
    EXPECT_EQ(reqs[2].target, "/todos");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
}

TEST(DaemonClientRequests, AKeptProofIsAskedOnceWhileTheSameListenerListens) {
    auto count_health = [](const FakeDaemon& d) {
        std::size_t n = 0;
        for (const auto& r : d.requests()) n += r.target == "/health";
        return n;
    };
    FakeDaemon daemon("tok");
    daemon.on_unmatched(DaemonReply{200, "{}"});
    auto proof = std::make_shared<listener_proof::KeptProof>();
    if (!listener_proof::listener_socket(daemon.port()))
        GTEST_SKIP() << "the kernel's socket report cannot be asked here";
    // Two clients made for one purpose share the proof.
    auto a = client_for(daemon.port()), b = client_for(daemon.port());
    a.keep_proof(proof);
    b.keep_proof(proof);
    ASSERT_TRUE(a.get_json(api::routes::get_todos));
    ASSERT_TRUE(b.post_json(api::routes::post_inline_read, nlohmann::json::object()));
    ASSERT_TRUE(a.get_json(api::routes::get_todos));
    EXPECT_EQ(count_health(daemon), 1u);
    // check_listener proves anew (the health read wants a fresh answer).
    EXPECT_EQ(a.check_listener().kind, McpClient::ListenerCheck::Kind::Ours);
    EXPECT_EQ(count_health(daemon), 2u);
    // Without a kept proof every request proves the listener once.
    auto c = client_for(daemon.port());
    ASSERT_TRUE(c.get_json(api::routes::get_todos));
    ASSERT_TRUE(c.post_json(api::routes::post_inline_read, nlohmann::json::object()));
    EXPECT_EQ(count_health(daemon), 4u);
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string expected_text;
    std::optional<InlineErrorKind> kind;
    std::optional<std::string> detail;
    bool foreign;
    bool is_daemon_error;
};

TEST(DaemonClientErrors, RepliesBecomeTheErrorRecordOrJson) {
    const std::vector<ReplyCase> cases = {
        {"kind", 409, R"({"error":"focus moved","kind":"focus_changed"})",
         R"(daemon 409 Conflict: {"error":"focus moved","kind":"focus_changed"})", InlineErrorKind::FocusChanged,
         std::nullopt, false, true},
        {"kind is case-sensitive", 409, R"({"error":"x","kind":"Focus_changed"})",
         R"(daemon 409 Conflict: {"error":"x","kind":"Focus_changed"})", std::nullopt, std::nullopt, false, true},
        {"detail", 503, R"({"error":"starting","detail":"migrate"})",
         R"(daemon 503 Service Unavailable: {"error":"starting","detail":"migrate"})", std::nullopt,
         std::string("migrate"), false, true},
        {"html page", 404, "<html>nope</html>", "daemon 404 Not Found: foreign listener on daemon port",
         std::nullopt, std::nullopt, true, true},
        {"extra member", 500, R"({"error":"x","other":1})",
         "daemon 500 Internal Server Error: foreign listener on daemon port", std::nullopt, std::nullopt, true,
         true},
        {"empty body", 500, "", "daemon 500 Internal Server Error: foreign listener on daemon port", std::nullopt,
         std::nullopt, true, true},
        {"unknown status", 599, R"({"error":"x"})", R"(daemon 599 <unknown status code>: {"error":"x"})",
         std::nullopt, std::nullopt, false, true},
        {"200 not json", 200, "ok", "daemon 200 OK: foreign listener on daemon port", std::nullopt, std::nullopt,
         false, false},
    };
    FakeDaemon daemon("tok");
    auto c = client_for(daemon.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        daemon.on("/probe", DaemonReply{tc.status, tc.body, tc.status == 404 ? "text/html" : "application/json"});
        for (bool post : {false, true}) {
            auto r = post ? c.post_json(kProbePost, nlohmann::json::object()) : c.get_json(kProbe);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, tc.expected_text);
            EXPECT_EQ(r.error().daemon.has_value(), tc.is_daemon_error);
            if (r.error().daemon) {
                EXPECT_EQ(r.error().daemon->kind, tc.kind);
                EXPECT_EQ(r.error().daemon->detail, tc.detail);
                EXPECT_EQ(r.error().daemon->foreign, tc.foreign);
                EXPECT_EQ(r.error().daemon->body, tc.body);
            }
        }
    }
    daemon.on("/probe", DaemonReply{200, R"({"a":)"});
    auto broken = c.get_json(kProbe);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("error decoding daemon response body: "));
    daemon.on("/probe", DaemonReply{200, "null"});
    auto null = c.get_json(kProbe);
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->is_null());
}

TEST(DaemonClientErrors, KindTablesRoundTrip) {
    for (std::size_t i = 0; i < kInlineErrorKindCount; ++i) {
        const auto k = static_cast<InlineErrorKind>(i);
        EXPECT_EQ(kind_from_wire(wire_name(k)), k);
    }
    EXPECT_EQ(wire_name(InlineErrorKind::FocusChanged), "focus_changed");
    EXPECT_EQ(static_cast<int>(InlineErrorKind::FocusChanged), 5);
    EXPECT_EQ(debug_name(InlineErrorKind::Other), "Other");
    auto e = decode_error_reply(409, R"({"error":"x","kind":"busy"})");
    EXPECT_EQ(e.debug(), R"(DaemonError { status: "409 Conflict", body: "{\"error\":\"x\",\"kind\":\"busy\"}", kind: Busy, detail: none, foreign: false })");
}

TEST(DaemonClientRetries, PostToADeadPortRetriesTwiceThenFailsWithConnect) {
    const auto port = test::free_port();
    auto c = client_for(port);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.post_json(api::routes::post_capture_pause, nlohmann::json::object());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/capture/pause) [connect]");
    EXPECT_GE(took, 550ms);
    // A GET is never retried and carries the HTTP library's own text.
    auto g = c.get_json(api::routes::get_capture_status);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().message.starts_with("error sending request for url (http://127.0.0.1:"));
    EXPECT_EQ(g.error().transport, TransportFailure::Connect);
}

TEST(DaemonClientRetries, PostSucceedsWhenTheDaemonComesUpDuringTheFirstWait) {
    const auto port = test::free_port();
    test::LateListener late(port, 60ms,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                            "Connection: close\r\n\r\n{\"ok\":true}",
                            "tok");
    auto r = client_for(port).post_json(api::routes::post_capture_resume, nlohmann::json::object());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["ok"], true);
}

TEST(DaemonClientRetries, TimeoutAndErrorStatusAreNotRetried) {
    FakeDaemon daemon("tok");
    daemon.on("/slow", DaemonReply{200, "{}", "application/json", false, 1500ms});
    daemon.on("/down", DaemonReply{503, R"({"error":"busy"})"});
    auto c = client_for(daemon.port());
    auto slow = c.post_json(kSlow, nlohmann::json::object(), 300ms);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().message.ends_with("/slow) [timeout]"));
    auto down = c.post_json(kDown, nlohmann::json::object());
    ASSERT_FALSE(down);
    EXPECT_TRUE(daemon.wait_for("/slow", 1));
    EXPECT_EQ(daemon.requests_to("/slow").size(), 1u);
    EXPECT_EQ(daemon.requests_to("/down").size(), 1u);
}

// A stoppable copy's request ends when its stop is asked, GET or POST, while
// the daemon still holds it; one asked after the stop is never sent. The
// client it was copied from is not stopped.
TEST(DaemonClientRequests, AStopEndsARequestTheDaemonHoldsAndSendsNoMore) {
    FakeDaemon daemon("tok");
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool open = false;
    daemon.on("/probe", [&](const testing::DaemonRequest&) {
        std::unique_lock l(m);
        ++held;
        cv.notify_all();
        (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return open; });
        return DaemonReply{200, R"({"late":true})"};
    });
    struct Opener {
        std::mutex& m;
        std::condition_variable& cv;
        bool& open;
        ~Opener() {
            std::lock_guard l(m);
            open = true;
            cv.notify_all();
        }
    } opener{m, cv, open};
    const auto base = client_for(daemon.port());
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        std::stop_source stop;
        const auto c = base.stoppable(stop.get_token());
        ClientResult<nlohmann::json> got = nlohmann::json();
        std::jthread call([&] { got = post ? c.post_json(kProbePost, nlohmann::json::object(), 10min)
                                           : c.get_json(kProbe, {}, 10min); });
        {
            std::unique_lock l(m);
            ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return held == (post ? 2 : 1); }));
        }
        stop.request_stop();
        call.join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().transport, TransportFailure::Cancelled);
        EXPECT_EQ(got.error().message, "error sending request for url (" + base.base_url() +
                                           "/probe) [cancelled]: the request was cancelled");
        auto again = post ? c.post_json(kProbePost, nlohmann::json::object()) : c.get_json(kProbe);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().transport, TransportFailure::Cancelled);
    }
    {
        std::lock_guard l(m);
        EXPECT_EQ(held, 2);
        open = true;
        cv.notify_all();
    }
    auto plain = base.get_json(kProbe);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, (nlohmann::json{{"late", true}}));
}

TEST(DaemonClientReads, IdentityIsTheStringOrEmpty) {
    FakeDaemon daemon("tok");
    auto c = client_for(daemon.port());
    for (auto [body, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"identity":"Ada"})", "Ada"}, {R"({"identity":null})", ""}, {"{}", ""}, {"[1]", ""},
             {R"({"identity":42})", ""}}) {
        daemon.on("/identity", DaemonReply{200, body});
        auto r = fetch_identity(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, expected) << body;
    }
}

TEST(DaemonClientReads, NudgesSwitchIsTheBooleanOrOn) {
    FakeDaemon daemon("tok");
    auto c = client_for(daemon.port());
    for (auto [body, expected] : std::vector<std::pair<std::string, bool>>{
             {R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {R"({"enabled":"false"})", true},
             {"{}", true}, {"[]", true}}) {
        daemon.on("/preferences/nudges-enabled", DaemonReply{200, body});
        auto r = fetch_nudges_enabled(c);
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(*r, expected) << body;
    }
    daemon.on("/preferences/nudges-enabled", DaemonReply{500, R"({"error":"db"})"});
    EXPECT_FALSE(fetch_nudges_enabled(c));
}

TEST(DaemonHealthRead, RepliesAreClassified) {
    using K = DaemonHealth::Kind;
    EXPECT_EQ(classify_health_reply(200, R"({"status":"ok","service":"tarnwick_d"})").kind, K::Ready);
    EXPECT_EQ(classify_health_reply(200, R"({"status":"ok"})").kind, K::Ready);
    EXPECT_EQ(classify_health_reply(503, R"({"status":"ok","service":"tarnwick_d"})").kind, K::Foreign);
    EXPECT_EQ(classify_health_reply(200, "<html></html>").kind, K::Foreign);
    auto s = classify_health_reply(
        200, R"({"status":"starting","service":"tarnwick_d","phase":"migrate","progress":0.5,"heartbeat_age_ms":1200})");
    ASSERT_EQ(s.kind, K::Starting);
    EXPECT_EQ(s.starting.phase, "migrate");
    EXPECT_FLOAT_EQ(*s.starting.progress, 0.5f);
    EXPECT_EQ(s.starting.heartbeat_age_ms, 1200u);
    EXPECT_FALSE(s.starting.detail);
    EXPECT_FALSE(s.starting.phase_elapsed_ms);
    for (const char* bad : {"-1", "1.5", "\"9\""}) {
        auto b = classify_health_reply(
            200, std::string(R"({"status":"starting","phase":"x","heartbeat_age_ms":)") + bad + "}");
        EXPECT_FALSE(b.starting.heartbeat_age_ms) << bad;
        EXPECT_EQ(b.starting.phase, "x");
    }
}

TEST(DaemonHealthRead, UnreachableAfterThreeAttemptsAndWaitGivesUpAtOnce) {
    auto c = client_for(test::free_port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_health(c).kind, DaemonHealth::Kind::Unreachable);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
    EXPECT_FALSE(wait_until_ready(c, 30s));
}

TEST(DaemonHealthRead, WaitUntilReadyFollowsAStartingDaemon) {
    FakeDaemon daemon("tok");
    const auto ready_at = std::chrono::steady_clock::now() + 700ms;
    std::atomic<bool> stay_starting{false};
    daemon.on("/health", [&](const testing::DaemonRequest&) {
        const bool ready = !stay_starting && std::chrono::steady_clock::now() >= ready_at;
        return DaemonReply{200, ready ? R"({"status":"ok","service":"tarnwick_d"})"
                                      : R"({"status":"starting","service":"tarnwick_d"})"};
    });
    auto c = client_for(daemon.port());
    EXPECT_TRUE(wait_until_ready(c, 30s));
    EXPECT_GE(daemon.requests_to("/health").size(), 2u);
    stay_starting = true;
    EXPECT_FALSE(wait_until_ready(c, 0ms));
}

TEST(DaemonAccessibility, StatusAndPermissionRequest) {
    FakeDaemon daemon("tok");
    auto c = client_for(daemon.port());
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true})"});
    auto s = fetch_ax_trusted(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->trusted);
    EXPECT_TRUE(s->working);
    EXPECT_FALSE(s->control.has_value());
    EXPECT_FALSE(s->uptime_s.has_value());
    const auto written =
        api::record_to_json(api::AxTrustedReply{.control = true, .trusted = false, .uptime_s = 42, .working = false});
    daemon.on("/ax-trusted", DaemonReply{200, written.dump()});
    auto full = fetch_ax_trusted(c);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->trusted);
    EXPECT_FALSE(full->working);
    EXPECT_EQ(full->control, true);
    EXPECT_EQ(full->uptime_s, 42u);
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":"yes"})"});
    auto bad = fetch_ax_trusted(c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Accessibility status missing boolean trusted field");
    daemon.on("/request-accessibility-permission", DaemonReply{200, "{}"});
    auto p = request_accessibility_permission(c);
    ASSERT_TRUE(p);
    EXPECT_FALSE(*p);
}

}  // namespace
}  // namespace tarnwick::gui::client
