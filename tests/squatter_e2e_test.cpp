// A program squatting on the daemon's port, imitating the daemon's /health:
// the daemon's own port gate reports it as foreign instead of taking it for
// another daemon, and sends it nothing but a challenge.
#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/fake_daemon.h"
#include "testing/test_daemon.h"

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;
using tarnwick::testing::DaemonRun;
using tarnwick::testing::TestDaemon;

TEST(SquatterE2E, ThePortGateReportsAnImitationAsForeignAndSendsItNothing) {
    DaemonHome home;
    FakeDaemon squatter;
    squatter.prove_listener(false);
    squatter.on("/health", DaemonReply{200, R"({"service":"tarnwick_d","status":"ok","version":"0.1.69"})"});
    TestDaemon d(home, DaemonRun{.serves = false, .port = squatter.port()});
    // A permanent failure that names the foreign program, not the clean
    // "another tarnwick_d already holds the MCP port" exit.
    ASSERT_EQ(d.wait(), 1) << d.out() << d.err();
    EXPECT_NE(d.err().find("is held by another program (it gave no proof of the API token)"), std::string::npos)
        << d.err();
    EXPECT_EQ(d.out().find("another tarnwick_d already holds the MCP port"), std::string::npos) << d.out();
    const std::string token = home.token();
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(squatter.requests().empty());
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
        for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(token), std::string::npos) << k;
    }
}

}  // namespace
