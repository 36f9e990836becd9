#include "daemon/db/new_file.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <chrono>
#include <tuple>

#include "daemon/db/db_log.h"
#include "daemon/db/pool.h"

namespace tarnwick::db {

namespace fs = std::filesystem;

fs::path new_file_path(const fs::path& store) { return store.string() + ".sweep-new"; }
fs::path old_file_path(const fs::path& store) { return store.string() + ".sweep-old"; }

std::vector<fs::path> clear_unfinished_swap(const fs::path& store) {
    std::vector<fs::path> removed;
    const fs::path fresh = new_file_path(store);
    for (const char* side : {"-journal", "-wal", "-shm", ""}) {
        std::error_code ec;
        const fs::path p = fresh.string() + side;
        if (fs::remove(p, ec)) removed.push_back(p);
    }
    // Before the rename it is a second name of the store's own file; after
    // it, the old file. Either way the store's name keeps the data.
    std::error_code ec;
    if (fs::remove(old_file_path(store), ec)) removed.push_back(old_file_path(store));
    return removed;
}

namespace {

// How often, and how far apart, a swap is tried while another program has
// the store open (a command reading it, which takes seconds).
constexpr int kSwapAttempts = 20;
constexpr std::chrono::seconds kSwapRetryPause{3};

struct Schema {
    std::vector<std::string> rowid_tables;    // copied with their rowids, written ones carried
    std::vector<std::string> rowless_tables;  // WITHOUT ROWID: copied whole at the swap
    std::vector<std::string> shadow_tables;   // a virtual table's own, copied row for row
    std::vector<std::tuple<std::string, std::string, std::string>> objects;  // type, name, sql in creation order
    std::map<std::string, std::vector<std::string>> columns;
};

Result<Schema> read_schema(Connection& c) {
    Schema s;
    std::vector<std::string> virt;
    auto st = TW_TRY(c.prepare("SELECT type, name, sql FROM main.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"));
    while (TW_TRY(st.step())) s.objects.emplace_back(TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)));
    for (auto& [type, name, sql] : s.objects)
        if (type == "table" && sql.rfind("CREATE VIRTUAL", 0) == 0) virt.push_back(name);
    auto shadow = [&](const std::string& n) {
        return std::any_of(virt.begin(), virt.end(), [&](const std::string& v) { return n.rfind(v + "_", 0) == 0; });
    };
    for (auto& [type, name, sql] : s.objects) {
        if (type != "table" || name.rfind("sqlite_", 0) == 0 || std::find(virt.begin(), virt.end(), name) != virt.end())
            continue;
        auto cols = TW_TRY(c.prepare("SELECT name FROM pragma_table_info(?1, 'main')"));
        TW_TRY(cols.bind_all(name));
        while (TW_TRY(cols.step())) s.columns[name].push_back(TW_TRY(cols.text(0)));
        if (shadow(name)) {
            s.shadow_tables.push_back(name);
        } else {
            const bool without_rowid = sql.find("WITHOUT ROWID") != std::string::npos;
            (without_rowid ? s.rowless_tables : s.rowid_tables).push_back(name);
        }
    }
    return s;
}

std::string column_list(const std::vector<std::string>& cols) {
    std::string out;
    for (const auto& c : cols) out += (out.empty() ? "" : ",") + quote_ident(c);
    return out;
}

// The statement that made a table, index, trigger or view, making it in the
// schema attached as `n` instead.
Result<std::string> in_new_file(const std::string& sql) {
    std::size_t p = std::string::npos;
    for (std::string_view kw : {"TABLE ", "INDEX ", "TRIGGER ", "VIEW "}) {
        const auto at = sql.find(kw);
        if (at != std::string::npos && at < 24) {
            p = at + kw.size();
            break;
        }
    }
    if (p == std::string::npos) return fail("cannot read the statement that made " + sql.substr(0, 60));
    if (sql.compare(p, 14, "IF NOT EXISTS ") == 0) p += 14;
    std::string out = sql;
    out.insert(p, "n.");
    return out;
}

Result<void> sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("could not open " + p.string() + " to sync it: " + std::strerror(errno), "io");
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail("could not sync " + p.string() + ": " + std::strerror(err), "io");
    return {};
}

Result<void> bind_value(Statement& st, int i, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return st.bind_null(i);
    if (const auto* n = std::get_if<std::int64_t>(&v)) return st.bind(i, *n);
    return st.bind(i, std::get<std::string>(v));
}

Result<std::int64_t> count_where_rowid(Connection& c, const std::string& schema, const std::string& table, std::int64_t rid) {
    auto st = TW_TRY(c.cached("SELECT count(*) FROM " + schema + "." + quote_ident(table) + " WHERE rowid = ?1"));
    TW_TRY(st.bind_all(rid));
    TW_TRY(st.step());
    return st.int64(0);
}

// Carries at most `at_most` (all with -1) of the rows logged since the new
// file was taken, in the order they were first written, from the store into
// the new file attached as `n` on the writer, and clears them from the log,
// in one transaction; `last` also copies the tables without rowids whole.
// The rows carried.
Result<std::int64_t> carry(Connection& w, const Schema& schema, bool last, std::int64_t at_most) {
    auto tx = TW_TRY(Transaction::begin(w, "BEGIN IMMEDIATE"));
    // Rows carried in an order of their own may meet their parents only
    // at the commit.
    TW_TRY(w.exec("PRAGMA defer_foreign_keys = ON;"));
    std::vector<std::pair<std::string, std::int64_t>> keys;
    {
        auto st = TW_TRY(w.prepare("SELECT tbl, rid FROM temp.carried ORDER BY seq LIMIT ?1"));
        TW_TRY(st.bind_all(at_most));
        while (TW_TRY(st.step())) keys.emplace_back(TW_TRY(st.text(0)), TW_TRY(st.int64(1)));
    }
    for (const auto& [t, rid] : keys) {
        const auto& cols = schema.columns.at(t);
        const std::string q = quote_ident(t);
        if (TW_TRY(count_where_rowid(w, "main", t, rid)) == 0) {
            auto st = TW_TRY(w.cached("DELETE FROM n." + q + " WHERE rowid = ?1"));
            TW_TRY(st.bind_all(rid));
            TW_TRY(st.run());
        } else if (TW_TRY(count_where_rowid(w, "n", t, rid)) > 0) {
            // OR REPLACE, here and below: a row the store's own REPLACE
            // removed under another rowid is in no log (its delete fires no
            // trigger), and holds the key the carried row has there too; the
            // new file loses it the same way, cascades and all, as the
            // connection is the same.
            std::string set;
            for (const auto& c : cols)
                set += (set.empty() ? "" : ",") + quote_ident(c) + " = (SELECT " + quote_ident(c) + " FROM main." + q +
                       " WHERE rowid = ?1)";
            auto st = TW_TRY(w.cached("UPDATE OR REPLACE n." + q + " SET " + set + " WHERE rowid = ?1"));
            TW_TRY(st.bind_all(rid));
            TW_TRY(st.run());
        } else {
            auto st = TW_TRY(w.cached("INSERT OR REPLACE INTO n." + q + "(rowid," + column_list(cols) + ") SELECT rowid," +
                                      column_list(cols) + " FROM main." + q + " WHERE rowid = ?1"));
            TW_TRY(st.bind_all(rid));
            TW_TRY(st.run());
        }
    }
    if (last) {
        for (const auto& t : schema.rowless_tables) {
            const auto cols = column_list(schema.columns.at(t));
            TW_TRY(w.exec("DELETE FROM n." + quote_ident(t) + "; INSERT INTO n." + quote_ident(t) + "(" + cols +
                          ") SELECT " + cols + " FROM main." + quote_ident(t) + ";"));
        }
        if (TW_TRY(w.query_int("SELECT count(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'")) > 0)
            TW_TRY(w.exec("DELETE FROM n.sqlite_sequence; INSERT INTO n.sqlite_sequence SELECT * FROM main.sqlite_sequence;"));
    }
    {
        auto done = TW_TRY(w.prepare("DELETE FROM temp.carried WHERE tbl = ?1 AND rid = ?2"));
        for (const auto& [t, rid] : keys) {
            TW_TRY(done.reset());
            TW_TRY(done.bind_all(t, rid));
            TW_TRY(done.run());
        }
    }
    TW_TRY(tx.commit());
    return static_cast<std::int64_t>(keys.size());
}

// A carry pass of at most `at_most` rows; when the pass's rows cannot stand
// without others still in the log (a row moved to a parent written after
// it), the whole log is carried instead.
Result<std::int64_t> carry_pass(Connection& w, const Schema& schema, std::int64_t at_most) {
    auto some = carry(w, schema, false, at_most);
    if (some) return some;
    const auto code = sqlite_primary_code(some.error());
    if (!code || *code != SQLITE_CONSTRAINT) return some;
    w.reset_state();
    return carry(w, schema, false, -1);
}

// The writer's side of a rewrite: the log's table and triggers, the new file
// attached; all dropped again unless the swap replaced the connection.
Result<void> start_log(Connection& w, const Schema& schema) {
    TW_TRY(w.exec("CREATE TEMP TABLE carried (seq INTEGER PRIMARY KEY, tbl TEXT NOT NULL, rid INTEGER NOT NULL, "
                  "UNIQUE (tbl, rid));"));
    int k = 0;
    for (const auto& t : schema.rowid_tables) {
        const std::string q = quote_ident(t);
        // The table's name reaches the log as a literal of its own quoting.
        std::string lit = "'";
        for (char ch : t) lit += ch == '\'' ? std::string("''") : std::string(1, ch);
        lit += "'";
        for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
            const std::string row = op == "DELETE" ? "old" : "new";
            TW_TRY(w.exec("CREATE TEMP TRIGGER carry_" + std::to_string(k++) + " AFTER " + std::string(op) + " ON main." +
                          q + " BEGIN INSERT OR IGNORE INTO carried(tbl, rid) VALUES (" + lit + ", " + row +
                          ".rowid); END;"));
        }
        // An update that moves a row to another rowid leaves the old one.
        TW_TRY(w.exec("CREATE TEMP TRIGGER carry_" + std::to_string(k++) + " AFTER UPDATE ON main." + q +
                      " WHEN old.rowid IS NOT new.rowid BEGIN INSERT OR IGNORE INTO carried(tbl, rid) VALUES (" +
                      lit + ", old.rowid); END;"));
    }
    return {};
}

void end_log(Connection& w) {
    w.reset_state();
    w.clear_cache();
    std::vector<std::string> triggers;
    if (auto st = w.prepare("SELECT name FROM temp.sqlite_master WHERE type = 'trigger' AND name LIKE 'carry\\_%' ESCAPE '\\'")) {
        while (st->step().value_or(false))
            if (auto n = st->text(0)) triggers.push_back(*n);
    }
    for (const auto& t : triggers) (void)w.exec("DROP TRIGGER IF EXISTS temp." + quote_ident(t) + ";");
    (void)w.exec("DROP TABLE IF EXISTS temp.carried;");
    (void)w.exec("DETACH n;");
}

Result<Connection> open_builder(const fs::path& store, const fs::path& fresh) {
    auto b = TW_TRY(Connection::open(store.string()));
    TW_TRY(b.set_busy_timeout(5000));
    // The copy is of one consistent moment: its rows need no checks on the
    // way, in whichever order the tables come.
    TW_TRY(b.exec("PRAGMA foreign_keys = OFF; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536;"));
    {
        auto at = TW_TRY(b.prepare("ATTACH ?1 AS n"));
        TW_TRY(at.bind_all(fresh.string()));
        TW_TRY(at.run());
    }
    // Written once and synced at the end: a kill on the way leaves a file the
    // next start removes.
    TW_TRY(b.exec("PRAGMA n.journal_mode = OFF; PRAGMA n.synchronous = OFF; PRAGMA n.cache_size = -16384;"));
    for (const char* p : {"page_size", "auto_vacuum", "user_version", "application_id"}) {
        const std::int64_t v = TW_TRY(b.query_int(std::string("PRAGMA main.") + p));
        TW_TRY(b.exec(std::string("PRAGMA n.") + p + " = " + std::to_string(v) + ";"));
    }
    return b;
}

Result<NewFileReport> build_and_swap(Db& db, const RowRewrite& plan, const std::function<void(int)>& step,
                                     bool& log_started) {
    NewFileReport report;
    const fs::path fresh = new_file_path(db.path());
    const fs::path old = old_file_path(db.path());
    auto builder = TW_TRY(open_builder(db.path(), fresh));
    const Schema schema = TW_TRY(read_schema(builder));
    if (!schema.columns.contains(plan.table)) return fail("no table " + plan.table + " to rewrite");
    std::vector<std::string> later;
    for (const auto& [type, name, sql] : schema.objects) {
        if (type != "table") {
            later.push_back(sql);
            continue;
        }
        if (name.rfind("sqlite_", 0) == 0 ||
            std::find(schema.shadow_tables.begin(), schema.shadow_tables.end(), name) != schema.shadow_tables.end())
            continue;
        TW_TRY(builder.exec(TW_TRY(in_new_file(sql))));
    }
    step(1);
    TW_TRY(db.write([&](Connection& w) -> Result<void> {
        log_started = true;
        TW_TRY(start_log(w, schema));
        // The builder's snapshot is taken while the writer is held, so that
        // every write after it is in the log.
        TW_TRY(builder.exec("BEGIN;"));
        TW_TRY(builder.query_int("SELECT count(*) FROM main.sqlite_master"));
        return {};
    }));
    step(2);
    auto copy = [&](const std::string& t, bool with_rowid) -> Result<void> {
        const auto& cols = schema.columns.at(t);
        const std::string q = quote_ident(t);
        TW_TRY(builder.exec("DELETE FROM n." + q + ";"));
        if (t != plan.table) {
            const std::string r = with_rowid ? "rowid," : "";
            return builder.exec("INSERT INTO n." + q + "(" + r + column_list(cols) + ") SELECT " + r +
                                column_list(cols) + " FROM main." + q + (with_rowid ? " ORDER BY rowid;" : ";"));
        }
        ColumnIndex at;
        at["rowid"] = 0;
        for (std::size_t i = 0; i < cols.size(); ++i) at[cols[i]] = static_cast<int>(i + 1);
        std::vector<int> changed;
        for (const auto& c : plan.columns) {
            const auto it = at.find(c);
            if (it == at.end()) return fail("no column " + c + " in " + plan.table);
            changed.push_back(it->second);
        }
        auto read = TW_TRY(builder.prepare("SELECT rowid," + column_list(cols) + " FROM main." + q + " ORDER BY rowid"));
        std::string marks = "?1";
        for (std::size_t i = 0; i < cols.size(); ++i) marks += ",?" + std::to_string(i + 2);
        auto write = TW_TRY(builder.prepare("INSERT INTO n." + q + "(rowid," + column_list(cols) + ") VALUES (" + marks + ")"));
        const int width = static_cast<int>(cols.size()) + 1;
        while (TW_TRY(read.step())) {
            TW_TRY(write.reset());
            for (int i = 0; i < width; ++i)
                if (sqlite3_bind_value(write.raw(), i + 1, sqlite3_column_value(read.raw(), i)) != SQLITE_OK)
                    return fail(sqlite_error(sqlite3_errcode(builder.raw()), sqlite3_errmsg(builder.raw())));
            auto values = TW_TRY(plan.rewrite(builder, read, at));
            if (values) {
                if (values->size() != changed.size()) return fail("a rewrite gave the wrong number of values");
                for (std::size_t k = 0; k < changed.size(); ++k) TW_TRY(bind_value(write, changed[k] + 1, (*values)[k]));
                ++report.rewritten;
            }
            TW_TRY(write.run());
            ++report.rows;
        }
        return {};
    };
    for (const auto& t : schema.rowid_tables) {
        TW_TRY(copy(t, true));
        if (t == plan.table) step(3);
    }
    for (const auto& t : schema.rowless_tables) TW_TRY(copy(t, false));
    for (const auto& t : schema.shadow_tables) {
        const bool rowless = std::any_of(schema.objects.begin(), schema.objects.end(), [&](const auto& o) {
            return std::get<1>(o) == t && std::get<2>(o).find("WITHOUT ROWID") != std::string::npos;
        });
        TW_TRY(copy(t, !rowless));
    }
    if (TW_TRY(builder.query_int("SELECT count(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'")) > 0)
        TW_TRY(builder.exec("DELETE FROM n.sqlite_sequence; INSERT INTO n.sqlite_sequence SELECT * FROM main.sqlite_sequence;"));
    for (const auto& sql : later) TW_TRY(builder.exec(TW_TRY(in_new_file(sql))));
    TW_TRY(builder.exec("COMMIT;"));
    step(4);
    builder.close();
    TW_TRY(sync_file(fresh));
    step(5);

    auto attach = [&](Connection& w) -> Result<void> {
        auto at = TW_TRY(w.prepare("ATTACH ?1 AS n"));
        TW_TRY(at.bind_all(fresh.string()));
        TW_TRY(at.run());
        return w.exec("PRAGMA n.synchronous = FULL;");
    };
    TW_TRY(db.write(attach));
    for (int attempt = 0;; ++attempt) {
        // Short passes on the writer's ordinary holds until one finds few
        // rows (or after 64: captures faster than the carry would never let
        // it end).
        for (int pass = 0; pass < 64; ++pass) {
            const std::int64_t rows = TW_TRY(db.write([&](Connection& w) { return carry_pass(w, schema, 256); }));
            report.carried += rows;
            if (rows < 16) break;
        }
        // Passive: it waits for no search; the swap's own checkpoint then
        // has only what came after.
        TW_TRY(db.write([](Connection& w) { return w.exec("PRAGMA wal_checkpoint(PASSIVE);"); }));
        step(6);
        auto swapped = db.swap_file(
            fresh, old,
            [&](Connection& w) -> Result<void> {
                report.carried_at_swap = TW_TRY(carry(w, schema, true, -1));
                end_log(w);
                return {};
            },
            // The store was open elsewhere: the log starts again on the
            // writer opened anew, before anything else can write, and the
            // swap is tried again a moment later.
            [&](Connection& w) -> Result<void> {
                TW_TRY(start_log(w, schema));
                return attach(w);
            },
            [&](int k) { step(6 + k); });
        if (swapped) break;
        if (swapped.error().code() != Db::kStoreInUseCode || attempt + 1 >= kSwapAttempts) return fail(std::move(swapped).error());
        logging::info("the store is open in another program; its new file is swapped in a moment later",
                      {{"attempt", std::to_string(attempt + 1)}});
        std::this_thread::sleep_for(kSwapRetryPause);
    }
    log_started = false;  // the swap's connections are new ones
    std::error_code ec;
    fs::remove(old, ec);
    step(13);
    return report;
}

}  // namespace

Result<NewFileReport> rewrite_as_new_file(Db& db, const RowRewrite& plan, const std::function<void(int)>& step) {
    const auto told = [&](int k) {
        if (step) step(k);
    };
    clear_unfinished_swap(db.path());
    bool log_started = false;
    auto r = build_and_swap(db, plan, told, log_started);
    if (!r) {
        if (log_started) db.write([](Connection& w) {
            end_log(w);
            return 0;
        });
        clear_unfinished_swap(db.path());
        logging::warn("the rewrite into a new file stopped; the store is as it was",
                      {{"path", db.path().string()}, {"error", r.error().to_string()}});
    }
    return r;
}

}  // namespace tarnwick::db
