#include "daemon/app/db_reports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/app/boot_progress.h"
#include "daemon/app/telemetry.h"
#include "daemon/db/open.h"
#include "daemon/db/schema.h"
#include "testing/fake_analytics.h"
#include "testing/temp_dir.h"

namespace tarnwick::app {
namespace {

using nlohmann::json;

// The boot's order: the open, then the migrations on the pool it returned.
TEST(DbReports, OpenCheckReachesAnalyticsAndHealthShowsEveryMigrationStep) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::FakeAnalytics peer;
    auto events = std::make_shared<telemetry::Client>();
    ASSERT_TRUE(events->configure({peer.address(), "phc_key", tmp.path() / "id", "linux", std::chrono::seconds(5)}));
    auto progress = std::make_shared<boot_progress::BootProgress>();

    db::OpenOptions opts;
    opts.hooks = db_report_hooks(progress, events);
    // What /health answers right after each phase report.
    std::vector<json> health;
    auto report = opts.hooks.set_phase;
    opts.hooks.set_phase = [&](std::string_view phase, std::string_view detail, std::optional<double> done) {
        report(phase, detail, done);
        health.push_back(json::parse(boot_progress::starting_body(*progress)));
    };
    auto db = db::open(tmp.path() / "tarnwick.db", opts);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(db::migrate_logged(**db).has_value());

    const auto steps = db::schema::SCHEMA_VERSION;
    ASSERT_EQ(health.size(), steps);
    for (std::uint32_t i = 0; i < steps; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(health[i]["status"], "starting");
        EXPECT_EQ(health[i]["phase"], "migrating");
        EXPECT_EQ(health[i]["detail"], "v" + std::to_string(i) + " \u2192 v" + std::to_string(i + 1));
        EXPECT_NEAR(health[i]["progress"].get<double>(), double(i) / steps, 1e-6);
    }

    ASSERT_TRUE(events->drain(std::chrono::seconds(10)));
    events->stop();
    const auto bodies = peer.bodies(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["event"], "db_open_check");
    const auto& p = bodies[0]["properties"];
    EXPECT_EQ(p["ok"], "true");
    EXPECT_TRUE(p["connection_us"].is_string());
    EXPECT_TRUE(p["check_us"].is_string());
}

}  // namespace
}  // namespace tarnwick::app
