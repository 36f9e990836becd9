#include "daemon/app/boot_progress.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/desktop/app_version.h"
#include <nlohmann/json.hpp>

namespace tarnwick::boot_progress {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

TEST(BootProgress, HealthBodyMembersAndOrder) {
    EXPECT_EQ(health_body("starting", std::nullopt, t0),
              R"({"service":"tarnwick_d","status":"starting","version":")" + std::string(app_version::APP_VERSION) + R"("})");
    EXPECT_EQ(health_body("ok", std::nullopt, t0),
              R"({"service":"tarnwick_d","status":"ok","version":")" + std::string(app_version::APP_VERSION) + R"("})");

    Record r{"migrating", "v60 \u2192 v61", 0.5f, t0, t0 + 2s};
    EXPECT_EQ(health_body("starting", r, t0 + 2500ms),
              "{\"detail\":\"v60 \u2192 v61\",\"heartbeat_age_ms\":500,\"phase\":\"migrating\","
              "\"phase_elapsed_ms\":2500,\"progress\":0.5,\"service\":\"tarnwick_d\","
              "\"status\":\"starting\",\"version\":\"" + std::string(app_version::APP_VERSION) + "\"}");
}

TEST(BootProgress, ProgressNumberForms) {
    struct Case {
        float value;
        std::string expected;
    };
    const Case cases[] = {
        {1.0f, "1.0"},
        {1.0f / 3.0f, "0.3333333432674408"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        Record r{"repairing", "verifying search indexes", c.value, t0, t0};
        auto body = nlohmann::json::parse(health_body("starting", r, t0));
        EXPECT_EQ(body["progress"].dump(), c.expected) << c.value;
    }
}

TEST(BootProgress, HeartbeatInTheFutureCountsAsZero) {
    Record r{"opening-db", "opening the history file", std::nullopt, t0 + 5s, t0 + 5s};
    auto body = nlohmann::json::parse(health_body("starting", r, t0));
    EXPECT_EQ(body["heartbeat_age_ms"], 0);
    EXPECT_EQ(body["phase_elapsed_ms"], 0);
    EXPECT_FALSE(body.contains("progress"));
}

TEST(BootProgress, PhaseStartKeptOnlyForTheSamePhase) {
    BootProgress p;
    EXPECT_FALSE(p.snapshot());

    p.set_phase("migrating", "checking the schema", t0);
    p.set_phase_progress("migrating", "v1 \u2192 v2", 0.25f, t0 + 60s);
    auto r = p.snapshot();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phase_started, t0);
    EXPECT_EQ(r->heartbeat, t0 + 60s);
    EXPECT_EQ(r->progress, 0.25f);

    // A new phase restarts the clock and drops the progress; so does coming
    // back to an earlier phase.
    p.set_phase("opening-db", "opening the history file", t0 + 61s);
    p.set_phase("migrating", "checking the schema", t0 + 62s);
    r = p.snapshot();
    EXPECT_EQ(r->phase_started, t0 + 62s);
    EXPECT_FALSE(r->progress);

    p.touch(t0 + 70s);
    EXPECT_EQ(p.snapshot()->heartbeat, t0 + 70s);
    EXPECT_EQ(p.snapshot()->phase_started, t0 + 62s);

    p.clear();
    p.touch(t0 + 80s);  // after the clear a touch changes nothing
    EXPECT_FALSE(p.snapshot());
}

}  // namespace
}  // namespace tarnwick::boot_progress
