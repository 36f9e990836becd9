// A program squatting on the daemon's port while the daemon is down: the
// desktop program's client sends it neither the token nor anything else, and
// reports it as a foreign listener.
#include <gtest/gtest.h>

#include "gui/client/health.h"
#include "gui/client/mcp_client.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using testing::DaemonReply;
using testing::FakeDaemon;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Squatter, GetsNoTokenQueryOrBodyAndIsReportedForeign) {
    FakeDaemon squatter;
    squatter.prove_listener(false);
    squatter.on("/health", DaemonReply{200, R"({"service":"tarnwick_d","status":"ok","version":"0.1.69"})"});
    squatter.on_unmatched(DaemonReply{200, R"({"invented":"memory"})"});
    auto c = build_client_with_token(squatter.port(), kToken);
    ASSERT_TRUE(c);

    auto got = c->get_json(api::routes::get_search, {{"q", "secret words"}});
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().daemon);
    EXPECT_TRUE(got.error().daemon->foreign);
    EXPECT_EQ(got.error().daemon->kind, InlineErrorKind::ForeignListener);
    EXPECT_NE(got.error().message.find("is not the Tarnwick daemon"), std::string::npos) << got.error().message;

    auto posted = c->post_json(api::routes::post_identity_set_name, nlohmann::json{{"name", "Secret Name"}});
    ASSERT_FALSE(posted);
    EXPECT_TRUE(posted.error().daemon && posted.error().daemon->foreign);
    EXPECT_FALSE(c->raw_get(api::routes::get_todos));
    EXPECT_EQ(fetch_health(*c).kind, DaemonHealth::Kind::Foreign);
    EXPECT_FALSE(wait_until_ready(*c, std::chrono::milliseconds(100)));

    ASSERT_FALSE(squatter.requests().empty());
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
        EXPECT_EQ(r.body, "");
    }
}

TEST(Squatter, TheDaemonThatProvedItselfGetsTheToken) {
    FakeDaemon daemon(kToken);
    daemon.on("/todos", DaemonReply{200, R"({"todos":[]})"});
    auto c = build_client_with_token(daemon.port(), kToken);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->get_json(api::routes::get_todos));
    EXPECT_EQ(fetch_health(*c).kind, DaemonHealth::Kind::Ready);
    ASSERT_EQ(daemon.requests_to("/todos").size(), 1u);
    EXPECT_EQ(daemon.requests_to("/todos")[0].header("authorization"), std::string("Bearer ") + kToken);
}

// A client that keeps its proof asks /health once while the daemon's socket
// stays; a plain client proves the listener before every request.
TEST(Squatter, AKeptProofIsAskedOnceWhileTheSocketStays) {
    FakeDaemon daemon(kToken);
    daemon.on_unmatched(DaemonReply{200, R"({"pid":0})"});
    auto plain = build_client_with_token(daemon.port(), kToken);
    ASSERT_TRUE(plain);
    auto kept = *plain;
    kept.keep_proof();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.post_json(api::routes::post_inline_focus_frame, {{"identity", true}}));
    EXPECT_EQ(daemon.requests_to("/health").size(), 1u);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(plain->post_json(api::routes::post_inline_focus_frame, {{"identity", true}}));
    EXPECT_EQ(daemon.requests_to("/health").size(), 3u);
    EXPECT_EQ(daemon.requests_to("/inline/focus-frame").size(), 5u);
}

}  // namespace
}  // namespace tarnwick::gui::client
