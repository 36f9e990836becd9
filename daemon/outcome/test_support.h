// A migrated database in a temporary folder with writers for inline outputs,
// snapshots and style notes, for the outcome tests. Test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::outcome::testing {

struct OutputRow {
    std::string app = "slack";
    std::string domain;
    std::string output;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> sent_at;
    std::optional<std::string> verdict;
    std::optional<std::int64_t> checked_at;
    std::optional<std::int64_t> superseded_at;
    std::optional<std::string> succession_key;
};

class OutcomeDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
    }

    std::int64_t add_output(const OutputRow& r) {
        return db_->write([&](db::Connection& c) -> std::int64_t {
            auto st = c.prepare(
                "INSERT INTO inline_outputs(app, domain, output, created_at, sent_at, verdict, checked_at, "
                "superseded_at, succession_key) VALUES (?,?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(r.app, r.domain, r.output, r.created_at, r.sent_at, r.verdict, r.checked_at,
                                     r.superseded_at, r.succession_key));
            auto run = st->run();
            EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().to_string());
            return c.last_insert_rowid();
        });
    }

    void add_snapshot(const std::string& id, const std::string& app, const std::string& content, std::int64_t seen,
                      std::optional<std::string> url = std::nullopt) {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) "
                "VALUES (?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(id, content, app, std::string("w"), url, seen, seen));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }

    std::int64_t add_note(std::int64_t confirmations = 0, std::int64_t rejections = 0) {
        return db_->write([&](db::Connection& c) -> std::int64_t {
            auto st = c.prepare(
                "INSERT INTO style_notes(source, surface, bullet, updated_at, confirmations, rejections) "
                "VALUES ('stated', 'slack', 'b' || ?1, 1, ?2, ?3)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(next_note_++, confirmations, rejections));
            EXPECT_TRUE(st->run().has_value());
            return c.last_insert_rowid();
        });
    }

    void sql(const std::string& s) {
        db_->write([&](db::Connection& c) {
            db::testing::exec(c, s);
            return 0;
        });
    }
    // The first column of every row as text (numbers in decimal, NULL as
    // "<null>").
    std::vector<std::string> column(const std::string& q) {
        return db_->read([&](db::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare(q);
            EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string()) << " in " << q;
            if (!st) return out;
            while (true) {
                auto r = st->step();
                EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
                if (!r || !*r) break;
                if (st->is_null(0)) {
                    out.push_back("<null>");
                } else if (auto i = st->int64(0)) {
                    out.push_back(std::to_string(*i));
                } else {
                    out.push_back(st->text(0).value_or("<unreadable>"));
                }
            }
            return out;
        });
    }
    std::string one(const std::string& q) {
        auto v = column(q);
        return v.empty() ? std::string("<none>") : v.front();
    }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
    std::int64_t next_note_ = 0;
};

}  // namespace tarnwick::outcome::testing
