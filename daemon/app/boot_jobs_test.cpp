#include "daemon/app/boot_jobs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::boot {
namespace {

using db::testing::exec;
using db::testing::strings;

// Collects the log events of the daemon while alive.
class LogLines {
public:
    LogLines() {
        log::set_event_hook(log::Level::info, [this](log::Level, std::string_view target, std::string_view msg) {
            std::lock_guard l(mu_);
            lines_.push_back(std::string(target) + " | " + std::string(msg));
        });
    }
    ~LogLines() { log::set_event_hook(log::Level::info, nullptr); }
    bool has(const std::string& part) {
        std::lock_guard l(mu_);
        for (const auto& x : lines_)
            if (x.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class BootJobs : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = db::open_database(dir.path());
        ASSERT_TRUE(d.has_value());
        db_ = *d;
    }
    void sql(const std::string& s) {
        db_->write([&](db::Connection& c) {
            exec(c, s);
            return 0;
        });
    }
    std::vector<std::string> specs() {
        return db_->read([&](db::Connection& c) {
            return strings(c, "SELECT bullet || '=' || COALESCE(spec, 'none') FROM style_notes ORDER BY note_id");
        });
    }
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
};

TEST_F(BootJobs, SpecAuditDropsOnlyLiveStatedSpecsTheirRuleContradicts) {
    sql(R"(INSERT INTO style_notes(source, surface, bullet, updated_at, spec, invalid_at) VALUES
        ('stated', 'mail', 'Always use line breaks', 1, '{"check":"no_newlines"}', NULL),
        ('stated', 'mail', 'Never use line breaks', 1, '{"check":"no_newlines"}', NULL),
        ('stated', 'mail', 'Always greet people', 1, 'not json', NULL),
        ('learned', 'mail', 'Always greet people', 1, '{"check":"no_greeting"}', NULL),
        ('stated', 'mail', 'Always greet people', 1, '{"check":"no_greeting"}', 5),
        ('stated', 'mail', 'Always greet people', 1, NULL, NULL))");
    LogLines logs;
    auto n = audit_stated_specs(*db_);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(specs(), (std::vector<std::string>{
                           "Always use line breaks=none",
                           R"(Never use line breaks={"check":"no_newlines"})",
                           "Always greet people=not json",
                           R"(Always greet people={"check":"no_greeting"})",
                           R"(Always greet people={"check":"no_greeting"})",
                           "Always greet people=none",
                       }));
    EXPECT_TRUE(logs.has("tarnwick_d::db::style_notes | style notes: dropped a spec that contradicted its own rule"));
    auto again = audit_stated_specs(*db_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0);
}

TEST_F(BootJobs, StatedRuleJobsLogTheirOutcomeAndNeverStopTheBoot) {
    const std::int64_t now = 1'800'000'000;
    sql(R"(INSERT INTO style_notes(source, surface, bullet, updated_at, spec, rejections) VALUES
        ('stated', 'mail', 'Always use line breaks', 1, '{"check":"no_newlines"}', 0),
        ('stated', 'mail', 'Be formal', 1, NULL, 6))");
    {
        LogLines logs;
        run_stated_rule_jobs(*db_, now);
        EXPECT_TRUE(logs.has("tarnwick_d | stated rules: dropped spec(s) that contradicted their own rule n=1"));
        EXPECT_TRUE(logs.has("tarnwick_d | stated rules: demoted dormant rule(s) at boot n=1"));
        EXPECT_TRUE(logs.has("rule demoted to dormant"));
    }
    sql("DROP TABLE inline_impressions; DROP TABLE style_notes");
    LogLines logs;
    run_stated_rule_jobs(*db_, now);
    EXPECT_TRUE(logs.has("tarnwick_d | stated rules: spec audit failed: no such table: style_notes"));
    EXPECT_TRUE(logs.has("tarnwick_d | stated rules: decay sweep failed: no such table"));
}

TEST(MigrationFailure, LogsTheFatalLineAndReturnsTheSameError) {
    LogLines logs;
    auto e = report_migration_failure(Error("database disk image is malformed", "sqlite:11"));
    EXPECT_EQ(e.message(), "database disk image is malformed");
    EXPECT_EQ(e.code(), "sqlite:11");
    EXPECT_TRUE(logs.has("tarnwick_d | fatal: schema migration failed: database disk image is malformed. This usually "
                         "means the DB was written by a newer build of Tarnwick, or is corrupt. Reset to recover."));
}

}  // namespace
}  // namespace tarnwick::boot
