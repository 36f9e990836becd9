#include "daemon/db/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "daemon/db/checks.h"
#include "daemon/db/db_log.h"
#include "daemon/db/pool.h"
#include "base/unicode.h"
#include "base/thread_name.h"

namespace tarnwick::db::schema {

namespace fs = std::filesystem;
using logging::Level;

namespace {

using text::iequals_ascii;

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && sp(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !sp(line[j])) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Refreshes the boot heartbeat every 5 s while the migration steps run.
class Heartbeat {
public:
    explicit Heartbeat(const Hooks& hooks)
        : hooks_(hooks), t_([this] {
              name_this_thread("db-migration");
              loop();
          }) {}
    ~Heartbeat() {
        {
            MutexLock l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    void loop() {
        MutexLock l(mu_);
        while (!stop_) {
            if (!cv_.wait_for(mu_, std::chrono::seconds(5), [this]() REQUIRES(mu_) { return stop_; })) {
                l.unlock();
                hooks_.heartbeat();
                l.lock();
            }
        }
    }
    const Hooks& hooks_;
    Mutex mu_;
    CondVar cv_;
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread t_;
};

Result<void> run_step(Connection& c, std::uint32_t i, std::uint32_t from, const Hooks& hooks) {
    const auto& steps = migrations();
    hooks.report_phase("migrating", "v" + std::to_string(i) + " \u2192 v" + std::to_string(i + 1),
                       static_cast<double>(i - from) / static_cast<double>(SCHEMA_VERSION - from));
    std::string body = TW_TRY(filter_step(c, steps[i]));
    auto tx = TW_TRY(Transaction::begin(c));
    Result<void> batch = c.exec(body);
    if (!batch) {
        Error e = batch.error();
        tx.rollback();
        return fail(Error("Migration v" + std::to_string(i) + " \u2192 v" + std::to_string(i + 1) +
                              " failed: " + e.message(),
                          e.code()));
    }
    TW_TRY(c.exec("PRAGMA user_version = " + std::to_string(i + 1)));
    TW_TRY(tx.commit());
    logging::emit(Level::info, logging::kSchema, "Migration applied", {{"version", std::to_string(i + 1)}});
    return {};
}

Result<void> forward_compatible(Connection& c, std::uint32_t v) {
    if (TW_TRY(table_exists(c, "meta"))) {
        auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key = 'min_reader_version'"));
        if (TW_TRY(st.step())) {
            std::string value = TW_TRY(st.text(0));
            auto b = value.find_first_not_of(" \t\r\n\f\v");
            auto e = value.find_last_not_of(" \t\r\n\f\v");
            std::string_view t = b == std::string::npos ? std::string_view() : std::string_view(value).substr(b, e - b + 1);
            std::uint32_t need = 0;
            const char* first = t.data();
            const char* last = t.data() + t.size();
            if (!t.empty() && t[0] == '+') ++first;
            auto [p, ec] = std::from_chars(first, last, need);
            bool parsed = !t.empty() && ec == std::errc() && p == last && first != last;
            if (parsed && need > SCHEMA_VERSION) {
                return fail("Database schema version " + std::to_string(v) +
                                " requires a Tarnwick build with schema support >= " + std::to_string(need) +
                                " (this binary supports " + std::to_string(SCHEMA_VERSION) +
                                "). Please upgrade tarnwick.",
                            "schema_too_new");
            }
        }
    }
    logging::emit(Level::warn, logging::kSchema,
                  "Database schema is newer than this binary; running in forward-compatible mode (no "
                  "migrations applied, newest features unavailable). Upgrade Tarnwick.",
                  {{"db_version", std::to_string(v)}, {"binary_version", std::to_string(SCHEMA_VERSION)}});
    TW_TRY(ensure_columns(c));
    TW_TRY(c.exec("PRAGMA synchronous = FULL;"));
    return {};
}

}  // namespace

Result<bool> table_exists(Connection& c, std::string_view name) {
    auto st = TW_TRY(c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    TW_TRY(st.bind(1, name));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) > 0;
}

Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column) {
    auto st = TW_TRY(c.prepare("SELECT name FROM pragma_table_info(?1)"));
    TW_TRY(st.bind(1, table));
    while (TW_TRY(st.step())) {
        auto n = TW_TRY(st.opt_text(0));
        if (n && *n == column) return true;
    }
    return false;
}

Result<std::uint32_t> user_version(Connection& c) {
    std::int64_t v = TW_TRY(c.query_int("PRAGMA user_version"));
    if (v < 0) return fail("database user_version is negative (" + std::to_string(v) + ")", "bad_version");
    return static_cast<std::uint32_t>(v);
}

Result<std::string> filter_step(Connection& c, std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tok = tokens(line);
        bool keep = true;
        if (!tok.empty() && iequals_ascii(tok[0], "PRAGMA")) {
            keep = false;
        } else if (tok.size() >= 6 && iequals_ascii(tok[0], "ALTER") && iequals_ascii(tok[1], "TABLE") &&
                   iequals_ascii(tok[3], "ADD") && iequals_ascii(tok[4], "COLUMN")) {
            std::string_view table = tok[2];
            std::string_view column = tok[5];
            while (!column.empty() && column.back() == ';') column.remove_suffix(1);
            if (TW_TRY(column_exists(c, table, column))) {
                keep = false;
                logging::emit(Level::info, logging::kSchema,
                              "Column already exists \u2014 skipping ADD COLUMN from earlier partial migration",
                              {{"table", std::string(table)}, {"column", std::string(column)}});
            }
        }
        if (keep) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

Result<void> apply_steps(Connection& c, std::uint32_t from, std::uint32_t to, const Hooks& hooks) {
    if (from >= to || from >= SCHEMA_VERSION) return {};
    // One heartbeat thread for the whole run rather than one per step.
    Heartbeat hb(hooks);
    for (std::uint32_t i = from; i < to && i < SCHEMA_VERSION; ++i) TW_TRY(run_step(c, i, from, hooks));
    return {};
}

void prune_backups(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (!iequals_ascii(std::string_view(name).substr(dot + 1), "db")) continue;
        std::error_code e2;
        auto t = fs::last_write_time(p, e2);
        if (e2) continue;
        entries.push_back({p, t});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::error_code e3;
        if (fs::remove(entries[i].path, e3)) {
            logging::emit(Level::info, logging::kSchema, "pruned old pre-migration backup",
                          {{"path", entries[i].path.string()}});
        } else if (e3) {
            logging::emit(Level::warn, logging::kSchema, "could not prune backup: " + e3.message(),
                          {{"path", entries[i].path.string()}});
        }
    }
}

Result<void> migrate(Connection& c, const Hooks& hooks) {
    TW_TRY(apply_connection_settings(c));
    std::uint32_t v = TW_TRY(user_version(c));
    if (v > SCHEMA_VERSION) return forward_compatible(c, v);

    fs::path file = c.filename("main");
    fs::path backups = file.empty() || !file.has_parent_path() ? fs::path() : file.parent_path() / "backups";
    if (!backups.empty()) prune_backups(backups);

    if (v == SCHEMA_VERSION) return ensure_columns(c);

    logging::emit(Level::info, logging::kSchema, "Running database migrations",
                  {{"from", std::to_string(v)}, {"to", std::to_string(SCHEMA_VERSION)}});
    TW_TRY(apply_steps(c, v, SCHEMA_VERSION, hooks));
    if (TW_TRY(table_exists(c, "meta"))) {
        auto st = TW_TRY(c.prepare(
            "INSERT INTO meta (key, value) VALUES ('min_reader_version', ?1) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value WHERE value != excluded.value"));
        TW_TRY(st.bind(1, "1"));
        TW_TRY(st.run());
    }
    TW_TRY(ensure_columns(c));
    TW_TRY(c.exec("PRAGMA synchronous = FULL;"));
    return {};
}

Result<void> ensure_columns(Connection& c) {
    TW_TRY(c.exec(migrations()[57]));
    struct Repair {
        const char* table;
        const char* column;
        const char* type;
        const char* message;  // empty: no log
        bool column_field;
    };
    static const Repair repairs[] = {
        {"events", "send_text", "TEXT", "", false},
        {"chat_turns", "wiki_fold_failures", "INTEGER NOT NULL DEFAULT 0", "Added missing chat_turns column", true},
        {"chat_turns", "wiki_fold_parked_until", "INTEGER", "Added missing chat_turns column", true},
        {"chat_turns", "wiki_fold_park_reason", "TEXT", "Added missing chat_turns column", true},
        {"open_loops", "canonical_id", "TEXT", "", false},
        {"open_loops", "state_updated_at", "INTEGER", "", false},
        {"open_loops", "confirmed_at", "INTEGER", "", false},
        {"open_loops", "explanation", "TEXT NOT NULL DEFAULT ''", "Added missing open_loops.explanation column", false},
        {"attention_items", "calendars", "TEXT NOT NULL DEFAULT ''", "Added missing attention_items.calendars column", false},
        {"proactive_rules", "fire_at", "INTEGER", "Added missing proactive_rules.fire_at column", false},
        {"inline_outputs", "succession_key", "TEXT", "Added missing inline_outputs column", true},
        {"inline_outputs", "superseded_at", "INTEGER", "Added missing inline_outputs column", true},
        {"inline_outputs", "mine_attempts", "INTEGER NOT NULL DEFAULT 0", "Added missing inline_outputs column", true},
        {"inline_outputs", "unpaired_checked_at", "INTEGER", "Added missing inline_outputs column", true},
        {"inline_outputs", "length_hint_shown", "INTEGER", "Added missing inline_outputs column", true},
    };
    for (const auto& r : repairs) {
        if (!TW_TRY(table_exists(c, r.table))) continue;
        if (TW_TRY(column_exists(c, r.table, r.column))) continue;
        TW_TRY(c.exec(std::string("ALTER TABLE ") + r.table + " ADD COLUMN " + r.column + " " + r.type + ";"));
        if (*r.message) {
            if (r.column_field)
                logging::emit(Level::info, logging::kSchema, r.message, {{"column", r.column}});
            else
                logging::emit(Level::info, logging::kSchema, r.message);
        }
    }
    if (TW_TRY(table_exists(c, "inline_outputs"))) {
        TW_TRY(c.exec("CREATE INDEX IF NOT EXISTS idx_inline_outputs_succession ON inline_outputs(succession_key) "
                      "WHERE succession_key IS NOT NULL AND superseded_at IS NULL;"));
    }
    TW_TRY(c.exec("CREATE TABLE IF NOT EXISTS wiki_embeddings (slug TEXT PRIMARY KEY, source_rev INTEGER NOT NULL, "
                  "model TEXT NOT NULL, vec BLOB NOT NULL);"));
    return {};
}

}  // namespace tarnwick::db::schema

namespace tarnwick::db {

Result<std::uint32_t> store_schema(Db& db) {
    auto w = db.lock_writer();
    return schema::user_version(w.conn());
}

std::optional<std::uint32_t> store_schema_at(const std::filesystem::path& db_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(db_file, ec)) return std::nullopt;
    auto c = Connection::open(db_file, readonly_open_flags());
    if (!c) return std::nullopt;
    auto v = schema::user_version(*c);
    if (!v) return std::nullopt;
    return *v;
}

Result<void> migrate_logged(Db& db) {
    auto w = db.lock_writer();
    TW_TRY(schema::migrate(w.conn(), db.hooks()));
    logging::info("Schema at version " + std::to_string(schema::SCHEMA_VERSION));
    return {};
}

}  // namespace tarnwick::db
