// A store opened in its own temporary folder, for the tests of the table
// readers: rows are written with plain SQL and read back through the
// product's own read calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db::testing {

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(dir.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        db_ = *opened;
    }
    // Runs `sql` in one write; the test fails when it does not run.
    void write_sql(const std::string& sql) {
        auto w = db_->write([&](Connection& c) -> Result<void> { return c.exec(sql); });
        ASSERT_TRUE(w.has_value()) << w.error().to_string();
    }
    template <class F>
    auto read(F f) {
        return db_->read([&](Connection& c) { return f(c); });
    }

    TempDir dir;
    std::shared_ptr<Db> db_;
};

}  // namespace tarnwick::db::testing
