// Helpers shared by the database tests: a temporary folder and small
// queries. Header-only so it stays out of the product library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "daemon/db/sqlite.h"

namespace tarnwick::db::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tw-db-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> strings(Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string());
    if (!st) return out;
    while (true) {
        auto r = st->step();
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        if (!r || !*r) break;
        auto t = st->opt_text(0);
        out.push_back(t && *t ? **t : std::string("<null>"));
    }
    return out;
}

inline std::int64_t count(Connection& c, const std::string& sql) {
    auto v = c.query_int(sql);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string()) << " in " << sql;
    return v ? *v : -1;
}

inline void exec(Connection& c, const std::string& sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
}

}  // namespace tarnwick::db::testing
