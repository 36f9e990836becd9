#include "daemon/app/port_gate.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::port_gate {
namespace {

TEST(PortGate, PortOverrideText) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"4000", 4000}, {"+4000", 4000}, {"0", 0},           {"65535", 65535},
        {"0004000", 4000},          {"655350", std::nullopt},
        {"70000", std::nullopt},    {"", std::nullopt},      {"+", std::nullopt},
        {" 4000", std::nullopt},    {"4000 ", std::nullopt}, {"-1", std::nullopt},
        {"abc", std::nullopt},      {"40a0", std::nullopt},  {"++4000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << "'" << c.text << "'";
}

TEST(PortGate, SecondBindOfTheSamePortFindsItInUse) {
    auto first = bind_loopback(0);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().to_string());
    std::uint16_t port = (*first)->port();
    EXPECT_NE(port, 0);

    auto second = bind_loopback(port);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(second->has_value());

    // Once the first daemon lets go, the port can be taken again.
    first->reset();
    auto third = bind_loopback(port);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->port(), port);
}

TEST(PortGate, InstanceLockIsExclusiveAndReleasedWithItsHolder) {
    testing::TempDir tmp;
    auto db = tmp.path() / "app" / "tarnwick.db";
    auto first = take_instance_lock(db);
    EXPECT_EQ(first.outcome, LockOutcome::locked);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "app" / ".daemon.lock"));

    auto second = take_instance_lock(db);
    EXPECT_EQ(second.outcome, LockOutcome::held_by_other);
    EXPECT_FALSE(second.lock);

    first.lock.reset();
    EXPECT_EQ(take_instance_lock(db).outcome, LockOutcome::locked);

    // A database path without a folder takes no lock at all.
    EXPECT_EQ(take_instance_lock("tarnwick.db").outcome, LockOutcome::unavailable);
}

TEST(PortGate, EffectivePortFileHoldsThePortAndOneNewline) {
    testing::TempDir tmp;
    ASSERT_TRUE(write_effective_port(tmp.path() / "data", 3333));
    ASSERT_TRUE(write_effective_port(tmp.path() / "data", 41234));
    EXPECT_EQ(read_file(tmp.path() / "data" / "effective-port").value(), "41234\n");

    // A data folder that cannot exist (a file stands in its place) is an
    // error for the caller to log.
    ASSERT_TRUE(write_file_atomic(tmp.path() / "blocked", "x"));
    EXPECT_FALSE(write_effective_port(tmp.path() / "blocked", 3333));
}

}  // namespace
}  // namespace tarnwick::port_gate

namespace tarnwick::port_gate {
namespace {

TEST(PortGate, OnlyAHolderThatProvesTheTokenIsAnotherDaemon) {
    const std::string token(64, 'e');
    testing::FakeDaemon daemon(token);
    EXPECT_TRUE(identify_port_holder(daemon.port(), token).ours);

    testing::FakeDaemon squatter;
    squatter.prove_listener(false);
    squatter.on("/health", testing::DaemonReply{200, R"({"service":"tarnwick_d","status":"ok"})"});
    const auto holder = identify_port_holder(squatter.port(), token);
    EXPECT_FALSE(holder.ours);
    EXPECT_EQ(holder.why, "it gave no proof of the API token");
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
    }
    // Without a token nothing can be proven.
    EXPECT_FALSE(identify_port_holder(daemon.port(), Result<std::string>(fail("no token"))).ours);
}

}  // namespace
}  // namespace tarnwick::port_gate
