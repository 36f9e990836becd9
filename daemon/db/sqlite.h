// Small RAII types over the SQLite C API: a connection, a prepared statement
// with typed binds and column reads, and a transaction that rolls back unless
// committed. Every value reaches SQL through a bind; nothing here splices
// caller text into a statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::db {

// SQLite errors travel as Error with code "sqlite:<extended result code>".
Error sqlite_error(int rc, std::string_view message);
// The extended SQLite result code carried by an error, or nullopt when the
// error did not come from SQLite.
std::optional<int> sqlite_code(const Error& e);
// The primary result code (low byte), or nullopt.
std::optional<int> sqlite_primary_code(const Error& e);

// Open flags used by every connection of the daemon.
int default_open_flags();  // READWRITE | CREATE | URI | NOMUTEX
int readonly_open_flags();  // READONLY | NOMUTEX

class Connection;

// A prepared statement. Parameters are 1-based, columns 0-based.
// Owned statements are finalized on destruction; cached ones (from
// Connection::cached) are reset and their bindings cleared instead.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept { *this = std::move(o); }
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, double v);
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Result<void> bind_blob(int index, const void* data, std::size_t size);
    Result<void> bind_null(int index);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind_null(index);
        return bind(index, *v);
    }
    Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }

    // Binds each argument in order from parameter 1.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        int i = 0;
        Result<void> r;
        ((r ? (r = bind(++i, args), void()) : void()), ...);
        return r;
    }

    // Steps once: true when a row is available, false when done.
    Result<bool> step();
    // Steps to completion, ignoring rows; returns the number of rows changed.
    Result<std::int64_t> run();
    Result<void> reset();

    int column_count() const;
    bool is_null(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
    std::string column_name(int col) const;

    // Typed reads. A value of another storage class is a type error that
    // names the column; NULL is an error unless the read is optional.
    Result<std::string> text(int col) const;
    // The same text without a copy: valid until the next step or reset.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> opt_int64(int col) const;
    Result<double> real(int col) const;  // REAL, or INTEGER converted
    Result<std::optional<double>> opt_real(int col) const;
    Result<std::vector<unsigned char>> blob(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* s, sqlite3* db, bool cached) : stmt_(s), db_(db), cached_(cached) {}
    Error type_error(int col, const char* wanted) const;
    Error last_error(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    bool cached_ = false;
};

// One SQLite connection. Move-only; closed on destruction.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept { *this = std::move(o); }
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    // Opens `path` (or a "file:" URI) with the given flags. The error of a
    // failed open carries the SQLite result code.
    static Result<Connection> open(const std::string& path, int flags = default_open_flags());
    static Result<Connection> open(const std::filesystem::path& path,
                                   int flags = default_open_flags()) {
        return open(path.string(), flags);
    }

    // Executes a batch of statements (no parameters, no rows kept).
    Result<void> exec(std::string_view sql);
    // A fresh statement, finalized when dropped.
    Result<Statement> prepare(std::string_view sql);
    // A statement from this connection's cache: prepared once per text,
    // reset and cleared when the returned handle is dropped.
    Result<Statement> cached(std::string_view sql);

    Result<void> set_busy_timeout(int ms);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;

    // Puts the connection back into a neutral state: every statement reset,
    // any open transaction rolled back. Used when a connection goes back to
    // the pool so the next user inherits nothing.
    void reset_state();

    // Drops the statement cache (finalizes its statements).
    void clear_cache();
    // Gives back what earlier reads left resident: the pages of the memory
    // map (unmapped; the map size stays and the map is made again at the next
    // read) and the unused pages of the page cache. Only for a connection no
    // statement is running on.
    void release_memory();
    void close();

    // Single-value helpers.
    Result<std::int64_t> query_int(std::string_view sql);

    // File name of an attached schema ("main"), empty for in-memory ones.
    std::string filename(const char* schema = "main") const;

    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction on a connection: BEGIN on start, ROLLBACK on destruction
// unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& c, std::string_view kind = "BEGIN");
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    ~Transaction();
    Result<void> commit();
    void rollback();

private:
    explicit Transaction(Connection* c) : c_(c) {}
    Connection* c_;
};

// Quotes text for use inside an FTS5 MATCH expression so that every
// character is taken literally: each whitespace-separated term becomes a
// double-quoted string (inner quotes doubled). An empty query stays empty.
std::string fts5_quote(std::string_view query);

// Quotes an identifier ("name" with inner quotes doubled) for the few
// statements where a table or column name, which SQLite cannot bind, comes
// from the schema itself.
std::string quote_ident(std::string_view name);

// SQLite's limit on host parameters per statement; id lists are bound in
// chunks below it.
inline constexpr std::size_t kMaxBindChunk = 500;

}  // namespace tarnwick::db
