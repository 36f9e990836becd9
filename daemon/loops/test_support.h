// A migrated database in a temporary folder for the loop tests, with small
// writers for loops, snapshots and flags. Header-only, test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::loops::testing {

struct LoopRow {
    std::string loop_id;
    std::string summary = "Send the report";
    std::string source_kind = "consolidator";
    std::string kind = "loop";
    std::optional<std::string> project;
    std::optional<std::string> person;
    std::optional<std::int64_t> due_at;
    std::string status = "open";
    double confidence = 0.9;
    std::int64_t first_seen_at = 1000;
    std::int64_t last_seen_at = 1000;
    std::string evidence_snapshot_ids = "[]";
    std::optional<std::string> dedupe_key;
    std::string evidence;
    std::string explanation;
    std::optional<std::string> promise_json;
    std::optional<std::string> canonical_id;
    std::optional<std::int64_t> confirmed_at;
    std::optional<std::int64_t> todo_id;
    std::int64_t state_revision = 0;
};

class LoopDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
    }

    void add_loop(const LoopRow& r) {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO open_loops(loop_id, summary, source_kind, kind, project, person, due_at, status, confidence, "
                "first_seen_at, last_seen_at, evidence_snapshot_ids, dedupe_key, evidence, explanation, promise_json, "
                "canonical_id, confirmed_at, todo_id, state_revision) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            if (!st) return 0;
            auto b = st->bind_all(r.loop_id, r.summary, r.source_kind, r.kind, r.project, r.person, r.due_at, r.status,
                                  r.confidence, r.first_seen_at, r.last_seen_at, r.evidence_snapshot_ids, r.dedupe_key,
                                  r.evidence, r.explanation, r.promise_json, r.canonical_id, r.confirmed_at, r.todo_id,
                                  r.state_revision);
            EXPECT_TRUE(b.has_value());
            auto run = st->run();
            EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().to_string());
            return 0;
        });
    }

    void add_snapshot(const std::string& id, const std::string& content, std::int64_t captured_at,
                      std::optional<std::string> url = std::nullopt, const std::string& app = "Mail",
                      const std::string& title = "Inbox") {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare("INSERT OR IGNORE INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, "
                                "last_seen_at) VALUES (?,?,?,?,?,?,?)");
            EXPECT_TRUE(st && st->bind_all(id, content, app, title, url, captured_at, captured_at) && st->run());
            return 0;
        });
    }

    void sql(const std::string& s) {
        db_->write([&](db::Connection& c) {
            db::testing::exec(c, s);
            return 0;
        });
    }
    std::int64_t count(const std::string& s) {
        return db_->read([&](db::Connection& c) { return db::testing::count(c, s); });
    }
    std::vector<std::string> strings(const std::string& s) {
        return db_->read([&](db::Connection& c) { return db::testing::strings(c, s); });
    }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
};

}  // namespace tarnwick::loops::testing
