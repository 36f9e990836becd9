#include "daemon/db/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>

namespace tarnwick::db {

Error sqlite_error(int rc, std::string_view message) {
    return Error(std::string(message), "sqlite:" + std::to_string(rc));
}

std::optional<int> sqlite_code(const Error& e) {
    const std::string& c = e.code();
    if (c.rfind("sqlite:", 0) != 0) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(c.data() + 7, c.data() + c.size(), v);
    if (ec != std::errc() || p != c.data() + c.size()) return std::nullopt;
    return v;
}

std::optional<int> sqlite_primary_code(const Error& e) {
    auto c = sqlite_code(e);
    if (!c) return std::nullopt;
    return *c & 0xff;
}

int default_open_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}
int readonly_open_flags() { return SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX; }

namespace {
Error db_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    // The connection's recorded code can be stale when the failing call did
    // not set it (misuse); the returned code is then the one that counts.
    if ((ext & 0xff) != (rc & 0xff)) {
        ext = rc;
        msg = sqlite3_errstr(rc);
    }
    return sqlite_error(ext, msg ? msg : "unknown SQLite error");
}
}  // namespace

// ---- Statement -------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        this->~Statement();
        stmt_ = std::exchange(o.stmt_, nullptr);
        db_ = std::exchange(o.db_, nullptr);
        cached_ = o.cached_;
    }
    return *this;
}

Statement::~Statement() {
    if (!stmt_) return;
    if (cached_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

Error Statement::last_error(int rc) const { return db_error(db_, rc); }

Result<void> Statement::bind(int index, std::int64_t v) {
    int rc = sqlite3_bind_int64(stmt_, index, v);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}
Result<void> Statement::bind(int index, double v) {
    int rc = sqlite3_bind_double(stmt_, index, v);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}
Result<void> Statement::bind(int index, std::string_view v) {
    int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}
Result<void> Statement::bind_blob(int index, const void* data, std::size_t size) {
    int rc = sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}
Result<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = last_error(rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(e));
}

Result<std::int64_t> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r).error());
        if (!*r) break;
    }
    std::int64_t n = sqlite3_changes64(db_);
    sqlite3_reset(stmt_);
    return n;
}

Result<void> Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

Error Statement::type_error(int col, const char* wanted) const {
    static const char* names[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    int t = sqlite3_column_type(stmt_, col);
    const char* got = (t >= 1 && t <= 5) ? names[t] : "unknown";
    return Error("invalid column type " + std::string(got) + " at index " + std::to_string(col) +
                     " (" + column_name(col) + "), expected " + wanted,
                 "column_type");
}

Result<std::string> Statement::text(int col) const {
    auto v = text_view(col);
    if (!v) return std::unexpected(std::move(v).error());
    return std::string(*v);
}
Result<std::string_view> Statement::text_view(int col) const {
    if (col < 0 || col >= column_count())
        return fail("column index " + std::to_string(col) + " out of range", "column_range");
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(type_error(col, "TEXT"));
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}
Result<std::optional<std::string>> Statement::opt_text(int col) const {
    if (col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<std::string>();
    auto t = text(col);
    if (!t) return std::unexpected(std::move(t).error());
    return std::optional<std::string>(std::move(*t));
}
Result<std::int64_t> Statement::int64(int col) const {
    if (col < 0 || col >= column_count())
        return fail("column index " + std::to_string(col) + " out of range", "column_range");
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
        return std::unexpected(type_error(col, "INTEGER"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}
Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
    if (col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<std::int64_t>();
    auto v = int64(col);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<std::int64_t>(*v);
}
Result<double> Statement::real(int col) const {
    if (col < 0 || col >= column_count())
        return fail("column index " + std::to_string(col) + " out of range", "column_range");
    int t = sqlite3_column_type(stmt_, col);
    if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    return std::unexpected(type_error(col, "REAL"));
}
Result<std::optional<double>> Statement::opt_real(int col) const {
    if (col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<double>();
    auto v = real(col);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<double>(*v);
}
Result<std::vector<unsigned char>> Statement::blob(int col) const {
    if (col < 0 || col >= column_count())
        return fail("column index " + std::to_string(col) + " out of range", "column_range");
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::unexpected(type_error(col, "BLOB"));
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::vector<unsigned char>(p, p + n);
}

// ---- Connection ------------------------------------------------------------

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
        o.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::release_memory() {
    if (!db_) return;
    // Setting the map size to 0 unmaps the file; the call hands back the size
    // in force, which is then set again without mapping anything yet.
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &size) == SQLITE_OK && size > 0)
        (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &size);
    (void)sqlite3_db_release_memory(db_);
}

void Connection::clear_cache() {
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
}

void Connection::close() {
    if (!db_) return;
    clear_cache();
    // close_v2 defers the close until statements still alive elsewhere are
    // finalized; statements owned by virtual tables are theirs to finalize.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = db ? db_error(db, rc) : sqlite_error(rc, sqlite3_errstr(rc));
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int ext = sqlite3_extended_errcode(db_);
        if ((ext & 0xff) != (rc & 0xff)) ext = rc;
        return std::unexpected(sqlite_error(ext, msg));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
        Error e = db_error(db_, rc);
        sqlite3_finalize(s);
        return std::unexpected(std::move(e));
    }
    if (!s) return fail("empty statement", "empty_statement");
    return Statement(s, db_, false);
}

Result<Statement> Connection::cached(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        // A handle still alive elsewhere would share this statement; the pool
        // hands a connection to one user at a time, so a busy entry means a
        // nested use of the same text: give that caller its own statement.
        if (sqlite3_stmt_busy(it->second)) return prepare(sql);
        return Statement(it->second, db_, true);
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
        Error e = db_error(db_, rc);
        sqlite3_finalize(s);
        return std::unexpected(std::move(e));
    }
    if (!s) return fail("empty statement", "empty_statement");
    cache_.emplace(std::move(key), s);
    return Statement(s, db_, true);
}

Result<void> Connection::set_busy_timeout(int ms) {
    int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::reset_state() {
    if (!db_) return;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
        if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
    }
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<std::int64_t> Connection::query_int(std::string_view sql) {
    auto st = TW_TRY(prepare(sql));
    bool row = TW_TRY(st.step());
    if (!row) return fail("query returned no row", "no_row");
    return st.int64(0);
}

std::string Connection::filename(const char* schema) const {
    const char* f = db_ ? sqlite3_db_filename(db_, schema) : nullptr;
    return f ? f : "";
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& c, std::string_view kind) {
    TW_TRY(c.exec(kind));
    return Transaction(&c);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
    if (!c_) return;
    if (c_->in_transaction()) (void)c_->exec("ROLLBACK");
    c_ = nullptr;
}

Result<void> Transaction::commit() {
    if (!c_) return fail("transaction already finished");
    auto r = c_->exec("COMMIT");
    if (!r) {
        rollback();
        return r;
    }
    c_ = nullptr;
    return {};
}

// ---- quoting ---------------------------------------------------------------

std::string fts5_quote(std::string_view query) {
    std::string out;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < query.size()) {
        while (i < query.size() && is_space(query[i])) ++i;
        if (i >= query.size()) break;
        std::size_t j = i;
        while (j < query.size() && !is_space(query[j])) ++j;
        if (!out.empty()) out += ' ';
        out += '"';
        for (std::size_t k = i; k < j; ++k) {
            if (query[k] == '"') out += '"';
            out += query[k];
        }
        out += '"';
        i = j;
    }
    return out;
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace tarnwick::db
