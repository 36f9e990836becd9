// A migrated database in a temporary folder for the style-note tests, with
// small writers for notes and edits. Header-only, test use only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::style::testing {

struct NoteRow {
    std::string source = "stated";
    std::string surface;
    std::string bullet;
    std::int64_t updated_at = 1000;
    std::string origin;
    std::optional<std::string> spec;
    std::optional<std::int64_t> invalid_at;
    std::optional<std::int64_t> dormant_at;
    std::int64_t impressions = 0;
    std::int64_t confirmations = 0;
    std::int64_t rejections = 0;
    std::optional<std::int64_t> last_confirmed_at;
};

class StyleDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
    }

    // Inserts a note and returns its id.
    std::int64_t add(const NoteRow& r) {
        return db_->write([&](db::Connection& c) -> std::int64_t {
            auto st = c.prepare(
                "INSERT INTO style_notes(source, surface, bullet, updated_at, origin, spec, invalid_at, dormant_at, "
                "impressions, confirmations, rejections, last_confirmed_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            if (!st) return -1;
            auto b = st->bind_all(r.source, r.surface, r.bullet, r.updated_at, r.origin, r.spec, r.invalid_at,
                                  r.dormant_at, r.impressions, r.confirmations, r.rejections, r.last_confirmed_at);
            EXPECT_TRUE(b.has_value());
            auto run = st->run();
            EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().to_string());
            return c.last_insert_rowid();
        });
    }

    void sql(const std::string& s) {
        db_->write([&](db::Connection& c) {
            db::testing::exec(c, s);
            return 0;
        });
    }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
};

}  // namespace tarnwick::style::testing
