#include "testing/corpus_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "testing/corpus.h"

namespace tarnwick::testing {

namespace {

Error corpus_store_error(sqlite3* db, const char* what) {
    return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Result<void> write_generated_snapshots(const std::filesystem::path& db_file, std::uint64_t seed, std::size_t n,
                                       const std::function<void(std::size_t)>& progress) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) return fail(corpus_store_error(raw, "open"));
    sqlite3_stmt* st_raw = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                           "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                           -1, &st_raw, nullptr) != SQLITE_OK)
        return fail(corpus_store_error(db.get(), "prepare"));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(st_raw, &sqlite3_finalize);
    auto exec = [&](const char* sql) -> Result<void> {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(corpus_store_error(db.get(), sql));
        return {};
    };
    constexpr std::size_t kBatch = 20'000;
    for (std::size_t from = 0; from < n; from += kBatch) {
        TW_TRY(exec("BEGIN"));
        for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
            const auto s = generated_snapshot(seed, i);
            std::string domain;
            if (!s.url.empty()) domain = s.url.substr(8, s.url.find('/', 8) - 8);  // after "https://"
            auto text = [&](int at, const std::string& v, bool null_when_empty) {
                if (null_when_empty && v.empty())
                    sqlite3_bind_null(st.get(), at);
                else
                    sqlite3_bind_text(st.get(), at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            };
            text(1, s.snapshot_id, false);
            text(2, s.content, false);
            text(3, s.app, false);
            text(4, s.window_title, false);
            text(5, s.url, true);
            text(6, domain, true);
            sqlite3_bind_int64(st.get(), 7, s.captured_at);
            if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(corpus_store_error(db.get(), "insert"));
            sqlite3_reset(st.get());
        }
        TW_TRY(exec("COMMIT"));
        if (progress) progress(std::min(n, from + kBatch));
    }
    return exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace tarnwick::testing
