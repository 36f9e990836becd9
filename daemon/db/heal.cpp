#include "daemon/db/heal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "daemon/db/checks.h"
#include "daemon/db/db_log.h"
#include "daemon/db/hooks.h"
#include "daemon/db/open.h"
#include "daemon/db/pool.h"
#include "daemon/db/raw_pages.h"
#include "daemon/db/schema.h"

namespace tarnwick::db {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void remove_logged(const fs::path& p) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
        logging::info("auto-heal: removed " + p.string());
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::warn("auto-heal: could not remove " + p.string() + " (" + ec.message() + ")");
    }
}

void fsync_path(const fs::path& p, bool dir) {
    int fd = ::open(p.c_str(), dir ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The quarantine folder holding the copy: made now, or the one an earlier
// interrupted recovery made (named by .db-recovering); none without a copy.
std::optional<fs::path> stage_quarantine(const fs::path& path, const Hooks& hooks) {
    if (!path.has_parent_path()) return std::nullopt;
    fs::path dir = path.parent_path();
    if (path_exists(dir / ".db-corrupt")) return std::nullopt;
    if (path_exists(dir / ".db-recovering")) {
        auto text = try_read_file(dir / ".db-recovering");
        constexpr std::string_view kPrefix = "quarantine: ";
        if (text && text->starts_with(kPrefix) && path_exists(fs::path(text->substr(kPrefix.size()))))
            return fs::path(text->substr(kPrefix.size()));
        return std::nullopt;
    }
    hooks.set_repairing_status("preserving a copy of the history file", false);
    prune_quarantine(dir, 1);
    if (!path_exists(path)) return std::nullopt;
    fs::path q = dir / ("corrupt-" + std::to_string(std::max<std::int64_t>(0, unix_now())));
    std::error_code ec;
    fs::create_directories(q, ec);
    if (ec) {
        logging::warn("auto-heal: could not quarantine corrupt DB (" + ec.message() + "); continuing anyway");
        return std::nullopt;
    }
    std::string base = path.filename().string();
    // The copies get a name every tool can show.
    if (base.empty() || !text::is_valid_utf8(base)) base = "tarnwick.db";
    int copied = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path src = with_suffix(path, suffix);
        if (!path_exists(src)) continue;
        std::error_code e2;
        fs::copy_file(src, q / (base + suffix), fs::copy_options::overwrite_existing, e2);
        if (e2) {
            logging::warn("auto-heal: failed to copy " + src.string() + " into quarantine (" + e2.message() + ")");
            continue;
        }
        ++copied;
    }
    if (copied == 0) return std::nullopt;
    logging::info("auto-heal: preserved a copy of the corrupt DB for offline salvage", {{"quarantine", q.string()}});
    write_marker(dir / ".db-recovering", "quarantine: " + q.string());
    return q;
}

}  // namespace

void prune_quarantine(const fs::path& folder, std::size_t keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        fs::path p;
        fs::file_time_type t;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.size() < 8 || name.rfind("corrupt-", 0) != 0) continue;
        std::error_code e2;
        if (it->is_symlink(e2) || e2) continue;
        if (!it->is_directory(e2) || e2) continue;
        auto t = it->last_write_time(e2);
        if (e2) continue;
        entries.push_back({it->path(), t});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.t > b.t; });
    for (std::size_t i = keep; i < entries.size(); ++i) {
        std::error_code e3;
        fs::remove_all(entries[i].p, e3);
        if (e3)
            logging::warn("could not prune quarantine copy: " + e3.message(), {{"path", entries[i].p.string()}});
        else
            logging::info("pruned old quarantine copy", {{"path", entries[i].p.string()}});
    }
}

Result<HealOutcome> auto_heal(const fs::path& path, const Hooks& hooks) {
    const auto quarantine = stage_quarantine(path, hooks);

    // Stage 2: apply the WAL into the main file.
    hooks.set_repairing_status("applying the write-ahead log", false);
    Result<bool> cp;
    {
        auto c = Connection::open(path.string());
        if (!c) {
            cp = fail(Error("checkpoint open failed: " + c.error().message(), c.error().code()));
        } else {
            (void)c->set_busy_timeout(5000);
            (void)c->exec("PRAGMA checkpoint_fullfsync = ON;");
            cp = wal_checkpoint_truncate(*c);
        }
    }
    fs::path wal = with_suffix(path, "-wal");
    bool go_drop = false;
    if (!cp) {
        std::error_code ec;
        auto wal_len = fs::file_size(wal, ec);
        std::string et = cp.error().to_string();
        if (ec || wal_len <= 32) {
            logging::warn("auto-heal: recovery checkpoint could not run (" + et +
                              "), but the WAL is missing or empty so there is no unapplied data to protect \u2014 "
                              "continuing to salvage",
                          {{"path", path.string()}});
            go_drop = true;
        } else {
            logging::error("auto-heal: recovery checkpoint failed (" + et +
                               ") while the WAL still holds frames; preserving every file",
                           {{"path", path.string()}});
            return fail("recovery checkpoint failed (" + et +
                        ") while the WAL still holds unapplied frames; refusing to drop it (that would freeze a "
                        "half-checkpointed main file). DB, WAL, and a quarantine copy are all preserved.");
        }
    } else if (!*cp) {
        logging::error(
            "auto-heal: recovery checkpoint was incomplete (busy) and the WAL still holds frames; preserving every file",
            {{"path", path.string()}});
        return fail(
            "recovery checkpoint could not fully apply the WAL; refusing to drop it (that would freeze a "
            "half-checkpointed main file). DB, WAL, and a quarantine copy are all preserved.");
    }
    if (!go_drop) {
        auto r = open_check(path, hooks);
        if (r) {
            logging::info("DB recovered by forcing a WAL checkpoint \u2014 no data lost", {{"path", path.string()}});
            return HealOutcome{HealOutcome::Kind::recovered, std::move(*r), "checkpoint", 0};
        }
        if (r.error().cls != FaultClass::corrupt) {
            return fail("post-checkpoint integrity re-check hit a transient condition (" + r.error().error.to_string() +
                        "); leaving DB and WAL untouched for the next attempt");
        }
    }

    // Stage 3: the WAL is fully applied (or empty); drop it and look again.
    remove_logged(wal);
    remove_logged(with_suffix(path, "-shm"));
    auto r = open_check(path, hooks);
    if (r) {
        logging::info(
            "DB recovered after dropping WAL/SHM (fully checkpointed first \u2014 no data lost; a copy was "
            "quarantined above)",
            {{"path", path.string()}});
        return HealOutcome{HealOutcome::Kind::recovered, std::move(*r), "wal-drop", 0};
    }
    if (r.error().cls != FaultClass::corrupt) return fail(std::move(r.error().error));
    Error first = r.error().error;
    logging::warn("auto-heal: main DB file still corrupt after checkpoint + WAL drop (" + first.to_string() +
                      "); attempting a rebuild-and-salvage of readable rows",
                  {{"path", path.string()}});
    auto salvaged = salvage_rebuild(path, first, hooks);
    if (salvaged && quarantine) salvaged->report.quarantine = quarantine->string();
    return salvaged;
}

void remove_db_files(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(with_suffix(path, "-wal"), ec);
    fs::remove(with_suffix(path, "-shm"), ec);
}

bool store_found_empty(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != 0 || ec) return false;
    std::error_code wal_ec;
    const auto wal = fs::file_size(with_suffix(path, "-wal"), wal_ec);
    return wal_ec || wal <= 32;
}

std::string readonly_uri(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    std::string s = (ec ? path : abs).string();
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += '/';
        else if (c == '#')
            out += "%23";
        else if (c == '%')
            out += "%25";
        else if (c == '?')
            out += "%3F";
        else
            out += c;
    }
    if (!out.empty() && out[0] == '/') return "file:" + out + "?mode=ro";
    return "file:///" + out + "?mode=ro";
}

std::vector<std::string> salvage_tables(Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare(
        "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND "
        "name NOT LIKE '%\\_fts%' ESCAPE '\\' ORDER BY name");
    if (!st) return {};
    while (true) {
        auto row = st->step();
        if (!row) return {};
        if (!*row) break;
        auto n = st->text(0);
        if (!n) return {};
        out.push_back(std::move(*n));
    }
    return out;
}

std::vector<std::string> table_columns(Connection& c, std::string_view schema, std::string_view table) {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT name FROM pragma_table_info(?1, ?2)");
    if (!st) return {};
    if (!st->bind(1, table) || !st->bind(2, schema)) return {};
    while (true) {
        auto row = st->step();
        if (!row) return {};
        if (!*row) break;
        auto n = st->text(0);
        if (!n) return {};
        out.push_back(std::move(*n));
    }
    return out;
}

namespace {

std::uint64_t rowid_walk(Connection& c, const std::string& table, const std::string& cols, const Hooks& hooks) {
    std::string qt = quote_ident(table);
    std::optional<std::int64_t> max;
    {
        auto m = c.query_int("SELECT COALESCE(MAX(rowid), 0) FROM corrupt." + qt);
        if (m)
            max = *m;
        else
            logging::warn(
                "auto-heal salvage: could not read the table's highest rowid (" + m.error().to_string() +
                    "); probing upward from rowid 1 instead",
                {{"table", table}});
    }
    std::string base = "INSERT OR IGNORE INTO main." + qt + " (" + cols + ") SELECT " + cols + " FROM corrupt." + qt;
    auto range = c.prepare(base + " WHERE rowid BETWEEN ?1 AND ?2");
    auto single = c.prepare(base + " WHERE rowid = ?1");
    std::int64_t lo = 1;
    int misses = 0;
    std::uint64_t sum = 0;
    while (true) {
        std::int64_t hi;
        if (max) {
            if (lo > *max) break;
            hi = std::min(lo + 499, *max);
        } else {
            if (misses > 63) break;
            hi = lo + 499;
        }
        std::int64_t k = 0;
        bool ok = false;
        if (range) {
            if (range->bind(1, lo) && range->bind(2, hi)) {
                auto n = range->run();
                if (n) {
                    k = *n;
                    ok = true;
                }
            }
            (void)range->reset();
        }
        // A range read can also end early without an error when a damaged
        // page yields garbage row ids; rows behind it are still readable one
        // by one. A chunk that came back short is probed row by row (rows
        // already copied are ignored by the insert).
        if (!ok || k < hi - lo + 1) {
            if (!ok) k = 0;
            for (std::int64_t r = lo; r <= hi && single; ++r) {
                if (!single->bind(1, r)) continue;
                auto n = single->run();
                if (n) k += *n;
                (void)single->reset();
            }
        }
        hooks.heartbeat();
        misses = k > 0 ? 0 : misses + 1;
        sum += static_cast<std::uint64_t>(k);
        lo = hi + 1;
    }
    return sum;
}

// The damaged file's rowid tables as its own schema describes them (the
// record layout follows that schema, not the fresh one).
struct DamagedTable {
    raw::TableShape shape;
    std::vector<std::string> columns;
};

std::vector<DamagedTable> damaged_schema(Connection& c) {
    std::vector<DamagedTable> out;
    auto st = c.prepare("SELECT name, rootpage, COALESCE(sql, '') FROM corrupt.sqlite_master WHERE type = 'table'");
    if (!st) return out;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        auto name = st->text(0);
        auto root = st->int64(1);
        auto sql = st->text(2);
        if (!name || !root || !sql || *root < 2 || *root > 0xFFFFFFFF) continue;
        std::string upper;
        for (char ch : *sql)
            if (!std::isspace(static_cast<unsigned char>(ch))) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper.find("WITHOUTROWID") != std::string::npos) continue;  // an index tree, not a table tree
        DamagedTable t;
        t.shape.name = *name;
        t.shape.root = static_cast<std::uint32_t>(*root);
        auto info = c.prepare("SELECT name, upper(type), pk FROM pragma_table_info(?1, 'corrupt')");
        if (!info || !info->bind(1, *name)) continue;
        int pk_columns = 0;
        std::optional<std::size_t> integer_pk;
        while (true) {
            auto r = info->step();
            if (!r || !*r) break;
            auto col = info->text(0);
            auto type = info->opt_text(1);
            auto pk = info->int64(2);
            if (!col || !type || !pk) break;
            if (*pk > 0) {
                ++pk_columns;
                if (type->value_or("") == "INTEGER") integer_pk = t.columns.size();
            }
            t.columns.push_back(std::move(*col));
        }
        t.shape.columns = t.columns.size();
        if (pk_columns == 1) t.shape.rowid_alias = integer_pk;
        out.push_back(std::move(t));
    }
    return out;
}

Result<void> bind_value(Statement& st, int index, const raw::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return st.bind_null(index);
    if (auto i = std::get_if<std::int64_t>(&v)) return st.bind(index, *i);
    if (auto d = std::get_if<double>(&v)) return st.bind(index, *d);
    if (auto t = std::get_if<std::string>(&v)) return st.bind(index, std::string_view(*t));
    const auto& b = std::get<raw::Blob>(v).bytes;
    return st.bind_blob(index, b.data(), b.size());
}

// The damaged file read page by page: which tables' trees are damaged, and
// where their leaves are.
struct RawRead {
    std::unique_ptr<raw::PageFile> file;
    std::vector<DamagedTable> schema;
    raw::Scan scan;
    // A table whose root page cannot be read: SQLite reaches none of its rows,
    // so the copy through SQLite is not tried (every probe of it would fail).
    bool unreachable(std::string_view table) const {
        for (std::size_t i = 0; i < schema.size(); ++i)
            if (schema[i].shape.name == table) return scan.tables[i].root_unreadable;
        return false;
    }
};

std::optional<RawRead> read_raw(Connection& c, std::unique_ptr<raw::PageFile> file) {
    if (!file) return std::nullopt;
    RawRead r;
    r.file = std::move(file);
    r.schema = damaged_schema(c);
    std::vector<raw::TableShape> shapes;
    for (const auto& t : r.schema) shapes.push_back(t.shape);
    r.scan = r.file->scan(shapes);
    return r;
}

// When the copy through SQLite left rows behind (a table whose tree is
// damaged), every row of the page-by-page read that SQLite could not reach
// is put into the fresh file. Rows SQLite can still read were copied before
// and are not touched again. Never fails the salvage: what it cannot do is
// counted in the report.
void raw_recovery(Connection& c, const RawRead& read, const std::vector<std::string>& fresh_tables,
                  SalvageReport& report, const Hooks& hooks) {
    const auto& schema = read.schema;
    const auto& scan = read.scan;
    const auto& file = read.file;
    report.unreadable_pages = scan.unreadable_pages;
    report.unplaced_pages = scan.unplaced_pages;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const auto& table = schema[i];
        const auto& found = scan.tables[i];
        if (!found.damaged) continue;
        const bool wanted =
            std::find(fresh_tables.begin(), fresh_tables.end(), table.shape.name) != fresh_tables.end();
        if (!wanted) continue;  // not a table of the fresh schema (search indexes are rebuilt)
        report.lost_rows += found.unreadable_cells;
        const auto target = table_columns(c, "main", table.shape.name);
        const std::string qt = quote_ident(table.shape.name);
        std::optional<Statement> probe;
        if (!found.root_unreadable)
            if (auto st = c.prepare("SELECT 1 FROM corrupt." + qt + " WHERE rowid = ?1")) probe = std::move(*st);
        std::unordered_map<std::size_t, Statement> inserts;  // by the record's field count
        std::unordered_set<std::int64_t> seen;
        std::uint64_t unreached = 0, placed = 0;
        auto insert_for = [&](std::size_t fields) -> Statement* {
            if (auto it = inserts.find(fields); it != inserts.end()) return &it->second;
            std::string cols, params;
            int n = 0;
            for (std::size_t k = 0; k < table.columns.size(); ++k) {
                const bool stored = k < fields || table.shape.rowid_alias == k;
                if (!stored || std::find(target.begin(), target.end(), table.columns[k]) == target.end()) continue;
                if (n++ > 0) {
                    cols += ", ";
                    params += ", ";
                }
                cols += quote_ident(table.columns[k]);
                params += "?" + std::to_string(n);
            }
            if (n == 0) return nullptr;
            auto st = c.prepare("INSERT OR IGNORE INTO main." + qt + " (" + cols + ") VALUES (" + params + ")");
            if (!st) return nullptr;
            return &inserts.emplace(fields, std::move(*st)).first->second;
        };
        // Rows are put in batches, one commit for a few hundred rows rather
        // than one per row; a batch whose commit fails is put again row by
        // row, so that one row that cannot be written costs only itself.
        struct Pending {
            std::int64_t rowid;
            std::vector<raw::Value> values;
        };
        std::vector<Pending> batch;
        auto put_row = [&](const Pending& row) {
            Statement* st = insert_for(row.values.size());
            if (!st) return false;
            (void)st->reset();
            int n = 0;
            bool bound = true;
            for (std::size_t k = 0; k < table.columns.size() && bound; ++k) {
                const bool stored = k < row.values.size() || table.shape.rowid_alias == k;
                if (!stored || std::find(target.begin(), target.end(), table.columns[k]) == target.end()) continue;
                const raw::Value v = table.shape.rowid_alias == k ? raw::Value(row.rowid) : row.values[k];
                bound = bind_value(*st, ++n, v).has_value();
            }
            if (!bound) return false;
            auto done = st->run();
            (void)st->reset();
            return done && *done > 0;
        };
        auto flush = [&] {
            if (batch.empty()) return;
            std::uint64_t in_batch = 0;
            bool committed = false;
            if (auto tx = Transaction::begin(c)) {
                for (const auto& row : batch)
                    if (put_row(row)) ++in_batch;
                if (auto done = tx->commit(); done)
                    committed = true;
                else
                    logging::warn("auto-heal salvage: a batch of rows read page by page could not be committed (" +
                                      done.error().to_string() + "); putting its rows one by one",
                                  {{"table", table.shape.name}});
            }
            if (committed) {
                placed += in_batch;
            } else {
                for (const auto& row : batch)
                    if (put_row(row)) ++placed;
            }
            batch.clear();
            hooks.heartbeat();
        };
        auto pages = found.leaves;
        pages.insert(pages.end(), found.orphans.begin(), found.orphans.end());
        for (std::uint32_t page : pages) {
            for (auto& row : file->leaf_rows(page)) {
                if (!seen.insert(row.rowid).second) continue;
                if (probe) {
                    (void)probe->reset();
                    auto hit = probe->bind(1, row.rowid) ? probe->step() : Result<bool>(false);
                    (void)probe->reset();
                    if (hit && *hit) continue;  // SQLite reaches it: copied above
                }
                ++unreached;
                batch.push_back({row.rowid, std::move(row.values)});
            }
            if (batch.size() >= 500) flush();
        }
        flush();
        inserts.clear();
        report.raw_rows += placed;
        report.lost_rows += unreached - placed;
        if (unreached > 0)
            logging::info("auto-heal salvage: rows SQLite could not reach, read page by page",
                          {{"table", table.shape.name},
                           {"rows", std::to_string(unreached)},
                           {"recovered", std::to_string(placed)},
                           {"orphan_pages", std::to_string(found.orphans.size())}});
    }
    report.recovered_rows += report.raw_rows;
}

Result<HealOutcome> salvage_steps(const fs::path& path, const fs::path& scratch, const Hooks& hooks) {
    auto c = Connection::open(scratch.string());
    if (!c) return fail(Error("salvage: could not open scratch DB: " + c.error().to_string(), c.error().code()));
    TW_TRY(apply_connection_settings(*c));
    if (auto m = schema::migrate(*c, hooks); !m)
        return fail(Error("salvage: could not build fresh schema: " + m.error().to_string(), m.error().code()));
    TW_TRY(c->exec("PRAGMA foreign_keys = 0;"));
    (void)c->set_busy_timeout(5000);
    TW_TRY(c->exec("PRAGMA writable_schema = 1;"));
    // The damaged file is read through SQLite and page by page. When its
    // header is what is damaged, SQLite cannot read any of it: both then read
    // a copy whose header is made again from the pages (see raw_pages.h).
    fs::path source = path;
    std::unique_ptr<raw::PageFile> pages;
    if (auto f = raw::PageFile::open(path); !f) {
        logging::warn("auto-heal salvage: the page-by-page read could not start (" + f.error().to_string() + ")");
    } else if ((*f)->header_damaged()) {
        source = with_suffix(path, ".salvage-src");
        if (auto w = (*f)->copy_with_header(source); !w)
            return fail(Error("salvage: the damaged header could not be made again: " + w.error().to_string()));
        logging::warn("auto-heal salvage: the file's header is damaged; reading a copy with the header made again",
                      {{"page_size", std::to_string((*f)->page_size())},
                       {"pages", std::to_string((*f)->page_count())}});
        auto again = raw::PageFile::open(source);
        if (again) pages = std::move(*again);
    } else {
        pages = std::move(*f);
    }
    {
        auto st = TW_TRY(c->prepare("ATTACH DATABASE ?1 AS corrupt"));
        TW_TRY(st.bind(1, readonly_uri(source)));
        if (auto r = st.run(); !r)
            return fail(Error("salvage: could not attach corrupt DB: " + r.error().to_string(), r.error().code()));
    }
    auto tables = salvage_tables(*c);
    std::size_t n = tables.empty() ? 1 : tables.size();
    std::uint64_t total = 0;
    const auto raw_read = read_raw(*c, std::move(pages));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::string& t = tables[i];
        hooks.report_phase("repairing", "copying " + t, static_cast<double>(i) / static_cast<double>(n));
        if (raw_read && raw_read->unreachable(t)) {
            logging::warn("auto-heal salvage: the table's root page cannot be read; its rows are read page by page",
                          {{"table", t}});
            continue;
        }
        auto target = table_columns(*c, "main", t);
        auto source = table_columns(*c, "corrupt", t);
        if (source.empty()) continue;
        std::string cols;
        for (const auto& col : target) {
            if (std::find(source.begin(), source.end(), col) == source.end()) continue;
            if (!cols.empty()) cols += ", ";
            cols += quote_ident(col);
        }
        if (cols.empty()) continue;
        std::string qt = quote_ident(t);
        std::uint64_t rows = 0;
        auto whole = c->exec("INSERT OR IGNORE INTO main." + qt + " (" + cols + ") SELECT " + cols + " FROM corrupt." + qt);
        if (whole) {
            rows = static_cast<std::uint64_t>(c->changes());
        } else {
            logging::warn("auto-heal salvage: whole-table copy failed (" + whole.error().to_string() +
                              "); walking rowids to salvage what's readable",
                          {{"table", t}});
            rows = rowid_walk(*c, t, cols, hooks);
        }
        if (rows > 0) logging::info("auto-heal salvage: recovered rows", {{"table", t}, {"rows", std::to_string(rows)}});
        total += rows;
    }
    SalvageReport report;
    report.recovered_rows = total;
    if (raw_read) raw_recovery(*c, *raw_read, tables, report, hooks);
    total = report.recovered_rows;
    (void)c->exec("DETACH DATABASE corrupt");
    TW_TRY(c->exec("PRAGMA writable_schema = 0;"));
    if (total == 0)
        return fail(
            "salvage: no rows were readable from the corrupt DB \u2014 refusing to promote an empty rebuild (leaving "
            "originals for Reset / offline salvage)");
    (void)wal_checkpoint_truncate(*c);
    hooks.set_repairing_status("verifying search indexes", true);
    TW_TRY(heal_fts(*c));
    if (auto q = quick_check(*c); !q)
        return fail("salvage: rebuilt DB failed its own integrity check: " + q.error().error.to_string());
    // Leave the scratch file as a plain rollback-journal file so that it
    // stands alone (no -wal/-shm) while it is moved into place; the daemon's
    // settings switch it back to WAL on the next open.
    TW_TRY(c->exec("PRAGMA journal_mode = DELETE;"));
    c->close();
    return HealOutcome{HealOutcome::Kind::salvaged, Connection(), "salvage", total, std::move(report)};
}

}  // namespace

Result<HealOutcome> salvage_rebuild(const fs::path& path, const Error& first, const Hooks& hooks) {
    auto wrap = [&](const Error& e) {
        return fail(Error("salvage rebuild failed (original corruption: " + first.to_string() + "): " + e.to_string(),
                          e.code()));
    };
    hooks.set_repairing_status("rebuilding readable rows into a fresh file", false);
    fs::path scratch = with_suffix(path, ".salvage-tmp");
    remove_db_files(scratch);
    auto built = salvage_steps(path, scratch, hooks);
    remove_db_files(with_suffix(path, ".salvage-src"));
    if (!built) {
        remove_db_files(scratch);
        return wrap(built.error());
    }
    // Promote: the rebuilt file is flushed and renamed over the damaged one
    // in one step, so at no moment is there no database at the path. The
    // damaged file's -wal/-shm were fully applied or dropped before the
    // salvage began and must not meet the new file.
    fsync_path(scratch, false);
    std::error_code ec;
    fs::remove(with_suffix(path, "-wal"), ec);
    fs::remove(with_suffix(path, "-shm"), ec);
    fs::remove(with_suffix(scratch, "-wal"), ec);
    fs::remove(with_suffix(scratch, "-shm"), ec);
    fs::rename(scratch, path, ec);
    if (ec) {
        return wrap(Error("salvage: could not promote rebuilt DB into place: " + ec.message()));
    }
    if (path.has_parent_path()) fsync_path(path.parent_path(), true);
    auto r = open_check(path, hooks);
    if (!r) return wrap(Error("salvage: promoted DB did not reopen cleanly: " + r.error().error.to_string()));
    logging::info(
        "DB salvaged by rebuilding readable rows into a fresh file (corrupt indexes/FTS discarded and regenerated; a "
        "quarantine copy of the corrupt DB was preserved)",
        {{"path", path.string()}, {"recovered_rows", std::to_string(built->recovered_rows)}});
    built->conn = std::move(*r);
    return std::move(*built);
}

}  // namespace tarnwick::db
