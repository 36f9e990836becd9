#include "gui/sidecar/port.h"

#include <gtest/gtest.h>

#include "core/account/api_token.h"
#include "gui/client/test_listener.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::sidecar {
namespace {

using testing::DaemonReply;
using testing::FakeDaemon;

TEST(PortOwnerProbe, TellsOurDaemonFromAnotherProgram) {
    testing::TempDir home;
    testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    // Before the daemon wrote its token (a first start): a program that
    // answers like the daemon without a proof is another program, so the
    // daemon can move to a fallback port; a listener that proves some token
    // is a daemon of ours whose token file went, and stays undecided.
    {
        FakeDaemon squatter;
        squatter.prove_listener(false);
        squatter.on("/health", DaemonReply{200, R"({"status":"ok","service":"tarnwick_d"})"});
        EXPECT_EQ(probe_port_owner(squatter.port()).kind, PortOwner::Kind::Foreign);
        FakeDaemon orphan("the token it started with");
        orphan.on("/health", DaemonReply{200, R"({"status":"ok","service":"tarnwick_d"})"});
        EXPECT_EQ(probe_port_owner(orphan.port()).kind, PortOwner::Kind::Unknown);
        // Nothing here made a token of its own.
        EXPECT_FALSE(std::filesystem::exists(api_token::token_path()));
    }
    ASSERT_TRUE(api_token::load_or_create());  // the daemon's part
    FakeDaemon daemon;  // proves itself with the token of this HOME
    daemon.on("/health", DaemonReply{200, R"({"status":"ok","service":"tarnwick_d"})"});
    EXPECT_EQ(probe_port_owner(daemon.port()).kind, PortOwner::Kind::Ours);

    // Answering like the daemon is not enough: only the proof of the token
    // makes a listener ours.
    FakeDaemon squatter;
    squatter.prove_listener(false);
    squatter.on("/health", DaemonReply{200, R"({"status":"ok","service":"tarnwick_d"})"});
    EXPECT_EQ(probe_port_owner(squatter.port()).kind, PortOwner::Kind::Foreign);
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
    }

    daemon.on("/health", DaemonReply{404, "<html>no</html>", "text/html"});
    auto foreign = probe_port_owner(daemon.port());
    ASSERT_EQ(foreign.kind, PortOwner::Kind::Foreign);
    EXPECT_EQ(foreign.fingerprint.status, 404);
    EXPECT_TRUE(foreign.text().starts_with("Foreign { status: 404"));

    const auto nobody = client::test::free_port();
    EXPECT_EQ(probe_port_owner(nobody).kind, PortOwner::Kind::Unknown);
    EXPECT_FALSE(port_is_bound(nobody));
    EXPECT_TRUE(port_is_bound(daemon.port()));
}

TEST(PortFiles, PortTextAndConflictRecord) {
    EXPECT_EQ(parse_port_text(" 3334\n"), 3334);
    EXPECT_EQ(parse_port_text("+80"), 80);
    for (const char* bad : {"", "65536", "-1", "33 34", "0x10"}) EXPECT_FALSE(parse_port_text(bad)) << bad;

    const std::int64_t t = 1'700'000'000;
    EXPECT_TRUE(conflict_notice_suppressed("3333 3334 1700000000\n", 3333, 3334, t + 604799));
    EXPECT_FALSE(conflict_notice_suppressed("3333 3334 1700000000\n", 3333, 3334, t + 604800));
    EXPECT_FALSE(conflict_notice_suppressed("3333 3335 1700000000\n", 3333, 3334, t));
    EXPECT_FALSE(conflict_notice_suppressed("3333 3334\n", 3333, 3334, t));
    EXPECT_FALSE(conflict_notice_suppressed("garbage", 3333, 3334, t));
    // A record from the future suppresses until seven days after its time.
    EXPECT_TRUE(conflict_notice_suppressed("3333 3334 1700000000 extra", 3333, 3334, t - 100));
}

}  // namespace
}  // namespace tarnwick::gui::sidecar
