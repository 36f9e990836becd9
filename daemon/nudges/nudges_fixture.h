// A real database on disk for the nudge tests, a manual clock, the local
// time zone of a test, and small row helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/nudges/store.h"

namespace tarnwick::nudges::testing {

// Sets TZ for the test's duration.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    std::string old_;
};

inline std::shared_ptr<ManualClock> clock_at(std::int64_t unix_s) {
    return std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{unix_s}});
}

struct TestDb {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    TestDb() {
        auto opened = db::open_database(dir.path());
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
        if (opened) db = *opened;
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) {
            db::testing::exec(c, sql);
            return 0;
        });
    }
    std::int64_t count(const std::string& sql) {
        return db->write([&](db::Connection& c) { return db::testing::count(c, sql); });
    }
    std::string text(const std::string& sql) {
        return db->write([&](db::Connection& c) {
            auto v = db::testing::strings(c, sql);
            return v.empty() ? std::string("<none>") : v.front();
        });
    }
    NudgeRow row(const std::string& id) {
        return db->write([&](db::Connection& c) {
            auto r = find_nudge(c, id);
            EXPECT_TRUE(r && *r) << "no nudge " << id;
            return r && *r ? **r : NudgeRow{};
        });
    }
    // Stores a row directly (no budgets).
    void put(const std::string& id, const std::string& kind, const std::string& status, std::int64_t scheduled_for,
             const std::string& meta = "{}", std::optional<std::int64_t> sent_at = std::nullopt,
             std::optional<std::string> key = std::nullopt, std::int64_t created_at = 0) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO nudges (nudge_id, kind, dedupe_key, scheduled_for, title, body, status, created_at, "
                "sent_at, meta_json) VALUES (?1, ?2, ?3, ?4, 'T', 'B', ?5, ?6, ?7, ?8)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(id, kind, key, scheduled_for, status, created_at, sent_at, meta).has_value());
            auto r = st->run();
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
            return 0;
        });
    }
};

inline NewNudge new_row(const std::string& kind, std::int64_t created_at, std::optional<std::string> key = {},
                        std::string meta = "{}") {
    NewNudge n;
    n.nudge_id = new_nudge_id();
    n.kind = kind;
    n.dedupe_key = std::move(key);
    n.scheduled_for = created_at;
    n.created_at = created_at;
    n.meta_json = std::move(meta);
    return n;
}

}  // namespace tarnwick::nudges::testing
