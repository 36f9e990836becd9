#include "daemon/capture/timetrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <tuple>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using timetrack::LedgerRow;

constexpr WallMicros kHour = 1'700'002'800LL * 1'000'000;  // a UTC hour start (472223 * 3600)
constexpr std::int64_t kHourS = kHour / 1'000'000;

TrackSubject subject(std::string app = "Editor") { return {std::move(app), "notes.txt", std::string("editor")}; }

TEST(ForegroundTracker, TicksCreditOnlyTheOpenWindow) {
    auto t = ForegroundTracker::create();
    t->tick(0s, kHour, 7);  // first tick: nothing
    t->observe(7, subject());
    t->tick(10s, kHour + 10'000'000, 7);
    t->tick(20s, kHour + 20'000'000, 8);   // another window in front: nothing, but the clock moves
    t->tick(25s, kHour + 25'000'000, 7);   // back: only the 5 s since the last tick
    t->tick(325s, kHour + 325'000'000, 7);               // exactly 300 s counts
    t->tick(625s + 1ns, kHour + 625'000'000, 7);         // 300 s and 1 ns does not
    t->tick(626s, kHour + 626'000'000, std::nullopt);    // no foreground: nothing
    EXPECT_EQ(t->pending(), (std::vector<LedgerRow>{{kHourS, "Editor", "editor", "notes.txt", 315.0}}));
    // A non-counted capture closes the interval.
    t->observe(7, std::nullopt);
    t->tick(627s, kHour + 627'000'000, 7);
    EXPECT_EQ(t->pending()[0].seconds, 315.0);
}

TEST(ForegroundTracker, SpanAcrossAnHourSplitsIntoTwoEntries) {
    auto t = ForegroundTracker::create();
    t->observe(3, TrackSubject{"Mail", "Inbox", std::nullopt});
    t->tick(0s, kHour - 4'000'000, 3);
    t->tick(10s, kHour + 6'000'000, 3);
    EXPECT_EQ(t->pending(), (std::vector<LedgerRow>{{kHourS - 3600, "Mail", "", "Inbox", 4.0},
                                                   {kHourS, "Mail", "", "Inbox", 6.0}}));
}

class TrackerDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = db::open_database(dir_.path());
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db_ = *d;
    }
    // The ledger as its readers see it (staged seconds included).
    std::vector<std::string> ledger() {
        auto rows = db_->write([&](db::Connection& c) {
            return timetrack::load_ledger_range(c, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max());
        });
        EXPECT_TRUE(rows.has_value());
        std::sort(rows->begin(), rows->end(),
                  [](const LedgerRow& a, const LedgerRow& b) { return std::tie(a.hour_ts, a.app) < std::tie(b.hour_ts, b.app); });
        std::vector<std::string> out;
        char secs[32];
        for (const auto& r : *rows) {
            std::snprintf(secs, sizeof secs, "%.1f", r.seconds);
            out.push_back(std::to_string(r.hour_ts) + "|" + r.app + "|" + r.domain + "|" + r.title + "|" + secs);
        }
        return out;
    }
    // The ledger's own rows, and the staged ones.
    std::vector<std::string> table(const std::string& where) {
        return db_->write([&](db::Connection& c) {
            return db::testing::strings(
                c, "SELECT app || '|' || printf('%.1f', seconds) FROM " + where + " ORDER BY hour_ts, app");
        });
    }
    void sql(const std::string& s) {
        db_->write([&](db::Connection& c) { db::testing::exec(c, s); });
    }
    db::testing::TempDir dir_;
    std::shared_ptr<db::Db> db_;
};

TEST_F(TrackerDb, FlushHonoursMinimumAndRequeuesOnFailure) {
    auto t = ForegroundTracker::create();
    t->observe(1, TrackSubject{"Editor", "  a very long title  ", std::nullopt});
    t->tick(0s, kHour, 1);
    t->tick(10s, kHour + 10'000'000, 1);
    flush_foreground(*t, *db_, 20s, 5s, false);
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||a very long title|10.0"});

    t->tick(20s, kHour + 20'000'000, 1);
    flush_foreground(*t, *db_, 23s, 5s, false);  // 3 s after the last flush: skipped
    EXPECT_EQ(t->pending().size(), 1u);

    sql("CREATE TRIGGER no_ledger BEFORE UPDATE ON capture_progress BEGIN SELECT RAISE(ABORT, 'full'); END;");
    flush_foreground(*t, *db_, 23s, 5s, true);  // forced, fails: the rows come back
    EXPECT_EQ(t->pending().size(), 1u);
    t->tick(30s, kHour + 30'000'000, 1);
    sql("DROP TRIGGER no_ledger;");
    flush_foreground(*t, *db_, 90s, 60s, false);
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||a very long title|30.0"});
    EXPECT_TRUE(t->pending().empty());
}

// Seconds in front are staged on disk at each flush and reach the ledger
// once the first staged ones are two minutes old; readers see both as one.
TEST_F(TrackerDb, StagedSecondsReachTheLedgerAfterTheStageSpan) {
    auto t = ForegroundTracker::create();
    t->observe(1, TrackSubject{"Editor", "doc", std::nullopt});
    t->tick(0s, kHour, 1);
    ASSERT_TRUE(db_->write([&](db::Connection& c) {
        return timetrack::flush_ledger(c, {{kHourS, "Editor", "", "doc", 100.0}});
    }));
    for (int s = 5; s <= 115; s += 5) {
        t->tick(std::chrono::seconds(s), kHour + s * 1'000'000LL, 1);
        flush_foreground(*t, *db_, std::chrono::seconds(s), 5s, false);
    }
    EXPECT_EQ(table("time_ledger"), std::vector<std::string>{"Editor|100.0"});
    EXPECT_EQ(table("capture_progress WHERE slot = 'ledger'"), std::vector<std::string>{"Editor|115.0"});
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||doc|215.0"});
    t->tick(125s, kHour + 125'000'000LL, 1);
    flush_foreground(*t, *db_, 125s, 5s, false);  // the first staged seconds are 120 s old
    EXPECT_EQ(table("time_ledger"), std::vector<std::string>{"Editor|225.0"});
    EXPECT_TRUE(table("capture_progress").empty());
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||doc|225.0"});
    // Another window's seconds stay staged until the span or the shut-down.
    t->observe(2, TrackSubject{"Mail", "inbox", std::nullopt});
    t->tick(130s, kHour + 130'000'000LL, 2);
    flush_foreground(*t, *db_, 130s, 5s, false);
    EXPECT_EQ(table("time_ledger"), std::vector<std::string>{"Editor|225.0"});
    flush_foreground_at_shutdown(*t, *db_);
    EXPECT_EQ(table("time_ledger"), (std::vector<std::string>{"Editor|225.0", "Mail|5.0"}));
    EXPECT_TRUE(table("capture_progress").empty());
}

TEST_F(TrackerDb, WalkAwayTrimTakesPendingFirstThenTheLedger) {
    auto t = ForegroundTracker::create();
    t->observe(1, TrackSubject{"Editor", "doc", std::nullopt});
    // 40 minutes booked and flushed, then 10 more minutes pending.
    t->tick(0s, kHour, 1);
    for (int m = 5; m <= 40; m += 5) t->tick(std::chrono::minutes(m), kHour + m * 60'000'000LL, 1);
    flush_foreground(*t, *db_, 41min, 60s, true);
    for (int m = 45; m <= 50; m += 5) t->tick(std::chrono::minutes(m), kHour + m * 60'000'000LL, 1);
    ASSERT_EQ(t->pending()[0].seconds, 600.0);
    // 2000 idle seconds are capped at 1200: 600 from pending, 600 from the ledger.
    walk_away_trim(*t, *db_, 2000, kHour + 50 * 60'000'000LL);
    EXPECT_TRUE(t->pending().empty());
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||doc|1800.0"});
    // The interval is closed: a second trim changes nothing.
    walk_away_trim(*t, *db_, 2000, kHour + 51 * 60'000'000LL);
    EXPECT_EQ(ledger(), std::vector<std::string>{std::to_string(kHourS) + "|Editor||doc|1800.0"});
    t->tick(51min, kHour + 51 * 60'000'000LL, 1);
    EXPECT_TRUE(t->pending().empty());
}

TEST_F(TrackerDb, LedgerNeverGoesBelowZeroAndShutdownFlushes) {
    ASSERT_TRUE(db_->write([&](db::Connection& c) {
        return timetrack::flush_ledger(c, {{0, "A", "", "t", 5.0}, {0, "B", "", "t", -1.0}});
    }));
    ASSERT_TRUE(db_->write([&](db::Connection& c) { return subtract_ledger_seconds(c, {{0, "A", "", "t", 9.0}}); }));
    EXPECT_EQ(ledger(), std::vector<std::string>{"0|A||t|0.0"});

    auto t = ForegroundTracker::create();
    t->requeue({{3600, "C", "d", "x", 2.5}});
    flush_foreground_at_shutdown(*t, *db_);
    EXPECT_EQ(ledger(), (std::vector<std::string>{"0|A||t|0.0", "3600|C|d|x|2.5"}));
    EXPECT_TRUE(timetrack::is_ignored_app("TARNWICK"));
    EXPECT_FALSE(timetrack::is_ignored_app(" tarnwick"));
}

}  // namespace
}  // namespace tarnwick::capture
