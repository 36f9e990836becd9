// A look into a database that a running program writes, for end-to-end
// tests that wait until something was stored or seed rows beside it.
// Header-only, so that only the suites that use it link SQLite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace tarnwick::testing {

// The first column of the first row that `sql` selects, as text; nothing
// when there is no such row, no database yet, or the column is NULL.
inline std::optional<std::string> first_text(const std::filesystem::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            if (const unsigned char* text = sqlite3_column_text(st, 0))
                value = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

// The first column of every row that `sql` selects, as text ("(null)" for
// NULL); empty when there is no database yet or the query fails.
inline std::vector<std::string> rows(const std::filesystem::path& db_path, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto t = sqlite3_column_text(st, 0);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "(null)");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Runs `sql` (one or more statements) beside the running program; SQLite
// serialises the two writers.
inline bool exec(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

// A database with no tables yet, as a user's first start leaves it: a
// valid file, not an empty one (the daemon tells the user when it finds an
// empty file where its history should be).
inline bool create_empty_database(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) ok = sqlite3_exec(db, "CREATE TABLE seed(x); DROP TABLE seed;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace tarnwick::testing
