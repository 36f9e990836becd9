// The first body sweep of a big store two ways, on copies of one store, with
// captures and searches going on all along: in place (the rows rewritten
// 500 a commit through the write-ahead log, as the daemon sweeps), and
// built as a new file beside the store with its log off, the writes made
// meanwhile carried into it, then swapped in. Rounds alternate the two.
//
// The new-file way, as a daemon could run it with one writer connection:
//   1. on the writer, for an instant: temporary triggers on every table log
//      the rowid of each row written from now on, and a reader opens its
//      read transaction at that very point;
//   2. off every lane: the reader copies its snapshot of every table into
//      the new file (the full-text index's own tables row for row, rowids
//      kept), with each snapshot's new body; the new file is synced;
//   3. on the writer's ordinary holds, in passes of at most 64 rows: the
//      logged rows carried over by rowid (an update where the row exists,
//      so that no cascade fires, an insert where it does not, a delete
//      where it is gone; the full-text rows follow by the new file's own
//      triggers), until a pass finds few; then a passive checkpoint of the
//      store's log;
//   4. every lane held (no new use handed out while the swap waits for the
//      ones in flight): the last logged rows carried, the small tables
//      without rowids copied whole, the log checkpointed and every
//      connection closed (no log may outlive them: it would be replayed
//      onto the new file), the new file put in WAL mode and synced, the
//      old file given a second name, the new one renamed over the store,
//      the folder synced, connections reopened; the second name removed
//      once the lanes are given back.
//
// Each snapshot's body and body_v are taken from a copy of the store the
// daemon has swept (bench/unclean_start_bench with FIRST_START_KEEP=1), so
// both ways write exactly what the daemon's sweep writes and the fitting's
// CPU is left out of both. Reported per round: the bytes handed to write
// calls against the store's size, the wall time, the longest time the writer
// or every lane was held and where the swap's time went, the searches'
// latency, and checks of the result
// (integrity, full-text integrity, every capture and delete present with
// its rowid, every other row equal to the daemon's sweep).
//
//   build/bench/body_new_file_bench <unswept.db> <swept.db> [rounds=2]
//       [captures a second=20] [searchers=2]
// The working copies are made beside <unswept.db> and removed at the end.
// ONLY=place or ONLY=new runs one way alone; WORK_ON_STORE=1 sweeps
// <unswept.db> itself (for a store too big to copy twice). KILL_ROUNDS=n
// runs n kill rounds instead: the new-file way in a child process, killed
// with SIGKILL at each of its 15 steps in turn (at the step, then a few
// milliseconds after it), then the next start's clean-up and checks.
// <swept.db> may also be a file of the swept bodies alone: a table
// snapshots(rid INTEGER PRIMARY KEY, snapshot_id, body, body_v) keyed by the
// store's rowids.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

long long wchar() {
    std::ifstream in("/proc/self/io");
    std::string k;
    long long v = 0;
    while (in >> k >> v)
        if (k == "wchar:") return v;
    return -1;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        die("SQL failed: " + sql.substr(0, 200) + ": " + (err ? err : "?"));
}

sqlite3_stmt* prep(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        die("prepare failed: " + sql.substr(0, 200) + ": " + sqlite3_errmsg(db));
    return st;
}

long long scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = prep(db, sql);
    long long v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

std::string text_of(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = prep(db, sql);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
}

std::vector<std::string> column_of(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = prep(db, sql);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "");
    sqlite3_finalize(st);
    return out;
}

// The daemon's connection settings.
sqlite3* open_store(const fs::path& p, bool reader) {
    sqlite3* db = nullptr;
    const int flags = (reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(p.c_str(), &db, flags, nullptr) != SQLITE_OK) die("open failed: " + p.string());
    for (const char* s : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                          "PRAGMA journal_size_limit = 67108864", "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY",
                          "PRAGMA mmap_size = 268435456", "PRAGMA cache_size = -65536"})
        if (!reader || std::string_view(s).find("journal_mode") == std::string_view::npos) exec(db, s);
    return db;
}

void fsync_path(const fs::path& p, bool dir) {
    const int fd = ::open(p.c_str(), dir ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync failed: " + p.string());
    ::close(fd);
}

// Where the new-file sweep is (for the kill rounds); nothing by default.
std::function<void(int)> g_phase = [](int) {};
// A committed capture or delete, told to the parent of a kill round.
int g_report_fd = -1;
void report(const std::string& line) {
    if (g_report_fd < 0) return;
    const std::string l = line + "\n";
    if (::write(g_report_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

struct Schema {
    std::vector<std::string> rowid_tables;    // written tables, rowids kept
    std::vector<std::string> rowless_tables;  // WITHOUT ROWID: copied whole
    std::vector<std::string> shadow_tables;   // the full-text index's own
    std::vector<std::tuple<std::string, std::string, std::string>> objects;  // (type, name, sql), in creation order
    std::map<std::string, std::vector<std::string>> columns;
};

Schema read_schema(sqlite3* db) {
    Schema s;
    std::vector<std::string> virt;
    sqlite3_stmt* st = prep(db, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    std::vector<std::tuple<std::string, std::string, std::string>> all;
    while (sqlite3_step(st) == SQLITE_ROW)
        all.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    sqlite3_finalize(st);
    for (auto& [type, name, sql] : all)
        if (type == "table" && sql.rfind("CREATE VIRTUAL", 0) == 0) virt.push_back(name);
    auto shadow = [&](const std::string& n) {
        return std::any_of(virt.begin(), virt.end(), [&](const std::string& v) { return n.rfind(v + "_", 0) == 0; });
    };
    for (auto& [type, name, sql] : all) {
        s.objects.emplace_back(type, name, sql);
        if (type != "table" || name.rfind("sqlite_", 0) == 0 ||
            std::find(virt.begin(), virt.end(), name) != virt.end())
            continue;
        s.columns[name] = column_of(db, "SELECT name FROM pragma_table_info('" + name + "')");
        if (shadow(name))
            s.shadow_tables.push_back(name);
        else if (sql.find("WITHOUT ROWID") != std::string::npos)
            s.rowless_tables.push_back(name);
        else
            s.rowid_tables.push_back(name);
    }
    return s;
}

std::string cols(const std::vector<std::string>& c, const std::string& prefix = "") {
    std::string out;
    for (const auto& x : c) out += (out.empty() ? "" : ",") + prefix + "\"" + x + "\"";
    return out;
}

// The statement that made a table, index, trigger or view, making it in the
// database attached as `n` instead.
std::string in_new_file(const std::string& sql) {
    std::size_t p = std::string::npos;
    for (const char* kw : {"TABLE ", "INDEX ", "TRIGGER ", "VIEW "}) {
        const auto at = sql.find(kw);
        if (at != std::string::npos && at < 24) {
            p = at + std::string_view(kw).size();
            break;
        }
    }
    if (p == std::string::npos) die("cannot read the statement: " + sql.substr(0, 80));
    if (sql.compare(p, 14, "IF NOT EXISTS ") == 0) p += 14;
    std::string out = sql;
    out.insert(p, "n.");
    return out;
}

// The store in use: one writer, readers; `lanes` held shared by every use
// and exclusively by the swap.
struct Store {
    fs::path path;
    sqlite3* writer = nullptr;
    std::vector<sqlite3*> readers;
    std::mutex writer_mu;
    std::shared_mutex lanes;
    // Set while the swap waits for the lanes: no new search starts
    // meanwhile, as a pool would stop handing its readers out (the lock
    // alone lets readers that keep coming starve the swap); captures go on
    // until the swap has every lane, so that they wait for its hold alone,
    // not for the searches in flight.
    std::atomic<bool> swap_pending{false};
    void wait_for_swap() const {
        while (swap_pending.load()) std::this_thread::sleep_for(1ms);
    }
    int s_readers_ = 0;
    void open(int n_readers) {
        s_readers_ = n_readers;
        writer = open_store(path, false);
        for (int i = 0; i < n_readers; ++i) readers.push_back(open_store(path, true));
    }
    void close() {
        for (auto* r : readers) sqlite3_close(r);
        readers.clear();
        sqlite3_close(writer);
        writer = nullptr;
    }
};

struct Capture {
    std::string id;
    long long rowid = 0;
    std::string token;
};

struct Activity {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Capture> inserted;
    std::vector<std::pair<std::string, long long>> sighted;  // id, sighting_count
    std::vector<std::string> deleted;
    std::vector<double> search_ms;
    double writer_wait_max_ms = 0;
    long long capture_written = 0;  // by the capture thread's own write calls
};

long long thread_wchar() {
    std::ifstream in("/proc/thread-self/io");
    std::string k;
    long long v = 0;
    while (in >> k >> v)
        if (k == "wchar:") return v;
    return -1;
}

void capture_loop(Store& s, Activity& a, int per_second, unsigned seed) {
    std::mt19937 rng(seed);
    const auto period = std::chrono::microseconds(1'000'000 / per_second);
    long long max_rowid = 0;
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        max_rowid = scalar(s.writer, "SELECT max(rowid) FROM snapshots");
    }
    const long long w0 = thread_wchar();
    for (int n = 0; !a.stop; ++n) {
        std::this_thread::sleep_for(period);
        const auto t0 = Clock::now();
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        a.writer_wait_max_ms = std::max(a.writer_wait_max_ms, ms_between(t0, Clock::now()));
        exec(s.writer, "BEGIN IMMEDIATE");
        Capture c;
        c.id = "cap-" + std::to_string(seed) + "-" + std::to_string(n);
        c.token = "zqcap" + std::to_string(seed) + "x" + std::to_string(n);
        {
            sqlite3_stmt* st = prep(s.writer,
                                    "INSERT INTO snapshots (snapshot_id, content, app, window_title, domain, captured_at, "
                                    "last_seen_at, body, body_v) VALUES (?1, ?2, 'Google Chrome', 'A page', "
                                    "'example.org', strftime('%s','now'), strftime('%s','now'), NULL, 1)");
            const std::string content = "a capture made while the store is swept " + c.token;
            sqlite3_bind_text(st, 1, c.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, content.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) die(std::string("capture failed: ") + sqlite3_errmsg(s.writer));
            sqlite3_finalize(st);
            c.rowid = sqlite3_last_insert_rowid(s.writer);
        }
        // A sighting of an older row, and now and then the user deleting one.
        std::uniform_int_distribution<long long> pick(1, max_rowid);
        const long long old = pick(rng);
        std::string sighted_id = text_of(s.writer, "SELECT snapshot_id FROM snapshots WHERE rowid = " + std::to_string(old));
        long long count = -1;
        if (!sighted_id.empty()) {
            exec(s.writer, "UPDATE snapshots SET sighting_count = sighting_count + 1, last_seen_at = "
                           "strftime('%s','now') WHERE rowid = " + std::to_string(old));
            count = scalar(s.writer, "SELECT sighting_count FROM snapshots WHERE rowid = " + std::to_string(old));
        }
        std::string deleted_id;
        if (n % 10 == 9) {
            const long long gone = pick(rng);
            deleted_id = text_of(s.writer, "SELECT snapshot_id FROM snapshots WHERE rowid = " + std::to_string(gone));
            if (!deleted_id.empty() && deleted_id != sighted_id)
                exec(s.writer, "DELETE FROM snapshots WHERE rowid = " + std::to_string(gone));
            else
                deleted_id.clear();
        }
        exec(s.writer, "COMMIT");
        report("C " + c.id + " " + std::to_string(c.rowid) + " " + c.token);
        if (!deleted_id.empty()) report("D " + deleted_id);
        std::lock_guard m(a.mu);
        a.inserted.push_back(c);
        if (count >= 0) a.sighted.emplace_back(sighted_id, count);
        if (!deleted_id.empty()) a.deleted.push_back(deleted_id);
        a.capture_written = thread_wchar() - w0;
    }
}

void search_loop(Store& s, Activity& a, std::size_t reader, const std::string& word) {
    while (!a.stop) {
        const auto t0 = Clock::now();
        {
            s.wait_for_swap();
            std::shared_lock l(s.lanes);
            sqlite3_stmt* st = prep(s.readers[reader], "SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ?1 "
                                                        "ORDER BY rank LIMIT 20");
            sqlite3_bind_text(st, 1, word.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            sqlite3_finalize(st);
        }
        const double ms = ms_between(t0, Clock::now());
        {
            std::lock_guard m(a.mu);
            a.search_ms.push_back(ms);
        }
        std::this_thread::sleep_for(20ms);
    }
}

struct Outcome {
    double wall_ms = 0;
    long long written = 0;
    double lanes_held_ms = 0;  // the longest time every lane was held at once
    // How long the swap waited for every lane (the uses in flight).
    double lanes_wait_ms = 0;
    std::size_t carried_before = 0, carried_at_swap = 0;  // rows carried in passes, and at the swap
    std::string swap_steps;  // where the swap's time went
    double writer_held_ms = 0; // the longest single hold of the writer by the sweep
};

// 500 rows a commit through the log, a checkpoint past 64 MiB of log, 50 ms
// between pages, the surface index dropped and built again at the end: the
// daemon's sweep of a store it has not seen.
Outcome sweep_in_place(Store& s, const fs::path& swept) {
    Outcome o;
    sqlite3* src = open_store(swept, true);
    std::vector<std::tuple<long long, std::string, bool, long long>> rows;
    {
        sqlite3_stmt* st = prep(src, "SELECT rowid, body, body_v FROM snapshots ORDER BY rowid");
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.emplace_back(sqlite3_column_int64(st, 0),
                              sqlite3_column_text(st, 1) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) : "",
                              sqlite3_column_type(st, 1) != SQLITE_NULL, sqlite3_column_int64(st, 2));
        sqlite3_finalize(st);
    }
    sqlite3_close(src);
    const auto t0 = Clock::now();
    const long long w0 = wchar();
    const std::string wal = s.path.string() + "-wal";
    // A backfill of most of a big store runs without the surface index and
    // builds it at its end.
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        exec(s.writer, "DROP INDEX IF EXISTS idx_snap_body_surface");
    }
    for (std::size_t i = 0; i < rows.size(); i += 500) {
        {
            std::shared_lock l(s.lanes);
            std::lock_guard w(s.writer_mu);
            const auto h0 = Clock::now();
            exec(s.writer, "BEGIN IMMEDIATE");
            sqlite3_stmt* st = prep(s.writer, "UPDATE snapshots SET body = ?1, body_v = ?2 WHERE rowid = ?3");
            for (std::size_t j = i; j < std::min(rows.size(), i + 500); ++j) {
                const auto& [rowid, body, has_body, v] = rows[j];
                if (has_body)
                    sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
                else
                    sqlite3_bind_null(st, 1);
                sqlite3_bind_int64(st, 2, v);
                sqlite3_bind_int64(st, 3, rowid);
                if (sqlite3_step(st) != SQLITE_DONE) die(std::string("update failed: ") + sqlite3_errmsg(s.writer));
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            exec(s.writer, "COMMIT");
            std::error_code ec;
            if (fs::file_size(wal, ec) > (64u << 20) && !ec) exec(s.writer, "PRAGMA wal_checkpoint(TRUNCATE)");
            o.writer_held_ms = std::max(o.writer_held_ms, ms_between(h0, Clock::now()));
        }
        std::this_thread::sleep_for(50ms);
    }
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        const auto h0 = Clock::now();
        exec(s.writer, "CREATE INDEX IF NOT EXISTS idx_snap_body_surface ON snapshots(COALESCE(NULLIF(domain,''), app), body_v)");
        o.writer_held_ms = std::max(o.writer_held_ms, ms_between(h0, Clock::now()));
    }
    o.wall_ms = ms_between(t0, Clock::now());
    o.written = wchar() - w0;
    return o;
}

// Carries every row logged since the new file was taken (or since the last
// pass) from the store into the new file attached as `n` on the writer, and
// clears those keys from the log, in one transaction; the tables without
// rowids are copied whole on the last pass. The rows carried.
std::size_t carry(sqlite3* writer, const Schema& schema, bool last, long long at_most = -1) {
    exec(writer, "BEGIN IMMEDIATE");
    exec(writer, "PRAGMA defer_foreign_keys = ON");
    sqlite3_stmt* carried =
        prep(writer, "SELECT tbl, rid FROM temp.carried ORDER BY tbl, rid LIMIT " + std::to_string(at_most));
    std::vector<std::pair<std::string, long long>> keys;
    while (sqlite3_step(carried) == SQLITE_ROW)
        keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(carried, 0)), sqlite3_column_int64(carried, 1));
    sqlite3_finalize(carried);
    for (const auto& [t, rid] : keys) {
        const auto& c = schema.columns.at(t);
        const std::string r = std::to_string(rid);
        if (scalar(writer, "SELECT count(*) FROM main.\"" + t + "\" WHERE rowid = " + r) == 0) {
            exec(writer, "DELETE FROM n.\"" + t + "\" WHERE rowid = " + r);
        } else if (scalar(writer, "SELECT count(*) FROM n.\"" + t + "\" WHERE rowid = " + r) > 0) {
            // A snapshot keeps the body the sweep gave it (the captures
            // here change no snapshot's text; a daemon would fit again a
            // carried row whose text changed).
            std::string set;
            for (const auto& x : c)
                if (t != "snapshots" || (x != "body" && x != "body_v"))
                    set += (set.empty() ? "" : ",") + std::string("\"") + x + "\" = (SELECT \"" + x +
                           "\" FROM main.\"" + t + "\" WHERE rowid = " + r + ")";
            exec(writer, "UPDATE n.\"" + t + "\" SET " + set + " WHERE rowid = " + r);
        } else {
            exec(writer, "INSERT INTO n.\"" + t + "\"(rowid," + cols(c) + ") SELECT rowid," + cols(c) +
                               " FROM main.\"" + t + "\" WHERE rowid = " + r);
        }
    }
    for (const auto& t : last ? schema.rowless_tables : std::vector<std::string>{}) {
        const auto& c = schema.columns.at(t);
        exec(writer, "DELETE FROM n.\"" + t + "\"; INSERT INTO n.\"" + t + "\"(" + cols(c) + ") SELECT " + cols(c) +
                           " FROM main.\"" + t + "\"");
    }
    if (last && scalar(writer, "SELECT count(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'") > 0)
        exec(writer, "DELETE FROM n.sqlite_sequence; INSERT INTO n.sqlite_sequence SELECT * FROM main.sqlite_sequence");
    sqlite3_stmt* done = prep(writer, "DELETE FROM temp.carried WHERE tbl = ?1 AND rid = ?2");
    for (const auto& [t, rid] : keys) {
        sqlite3_bind_text(done, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(done, 2, rid);
        sqlite3_step(done);
        sqlite3_reset(done);
    }
    sqlite3_finalize(done);
    return keys.size();
}

Outcome sweep_new_file(Store& s, const fs::path& swept, const Schema& schema) {
    Outcome o;
    const fs::path fresh = s.path.string() + ".new";
    const fs::path old = s.path.string() + ".old";
    for (const char* x : {"", "-journal", "-wal", "-shm"}) fs::remove(fresh.string() + x);
    const auto t0 = Clock::now();
    const long long w0 = wchar();
    // The new file's schema first: nothing can be attached within the read
    // transaction the copy runs in.
    sqlite3* builder = open_store(s.path, false);
    exec(builder, "ATTACH '" + fresh.string() + "' AS n");
    exec(builder, "ATTACH '" + swept.string() + "' AS s");
    exec(builder, "PRAGMA n.journal_mode = OFF");
    exec(builder, "PRAGMA n.synchronous = OFF");
    for (const char* p : {"page_size", "auto_vacuum", "user_version", "application_id"})
        exec(builder, std::string("PRAGMA n.") + p + " = " + std::to_string(scalar(builder, std::string("PRAGMA main.") + p)));
    std::vector<std::string> later;
    for (const auto& [type, name, sql] : schema.objects) {
        if (type != "table") {
            later.push_back(sql);
            continue;
        }
        if (name.rfind("sqlite_", 0) == 0 ||
            std::find(schema.shadow_tables.begin(), schema.shadow_tables.end(), name) != schema.shadow_tables.end())
            continue;
        exec(builder, in_new_file(sql));
    }
    g_phase(1);
    // 1. The point the new file is taken at, and the log of what is written
    // after it, set up together on the writer.
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        const auto h0 = Clock::now();
        exec(s.writer, "CREATE TEMP TABLE carried (tbl TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY (tbl, rid)) "
                       "WITHOUT ROWID");
        for (const auto& t : schema.rowid_tables) {
            for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
                const std::string row = std::string(op) == "DELETE" ? "old" : "new";
                exec(s.writer, "CREATE TEMP TRIGGER \"carry_" + t + "_" + op + "\" AFTER " + op + " ON main.\"" + t +
                                   "\" BEGIN INSERT OR IGNORE INTO carried VALUES ('" + t + "', " + row +
                                   ".rowid); END");
            }
            // An update that moves a row to another rowid leaves the old one.
            exec(s.writer, "CREATE TEMP TRIGGER \"carry_" + t + "_moved\" AFTER UPDATE ON main.\"" + t +
                               "\" WHEN old.rowid IS NOT new.rowid BEGIN INSERT OR IGNORE INTO carried VALUES ('" +
                               t + "', old.rowid); END");
        }
        exec(builder, "BEGIN");
        scalar(builder, "SELECT count(*) FROM main.sqlite_master");
        o.writer_held_ms = ms_between(h0, Clock::now());
    }
    g_phase(2);
    // 2. The new file, off every lane.
    auto copy = [&](const std::string& t, bool rowid) {
        const auto& c = schema.columns.at(t);
        exec(builder, "DELETE FROM n.\"" + t + "\"");
        if (t == "snapshots") {
            std::string sel;
            for (const auto& x : c)
                sel += (sel.empty() ? "" : ",") + (x == "body" ? std::string("CASE WHEN b.rowid IS NULL THEN x.body ELSE b.body END")
                                                   : x == "body_v" ? std::string("coalesce(b.body_v, x.body_v)")
                                                                   : "x.\"" + x + "\"");
            exec(builder, "INSERT INTO n.snapshots(rowid," + cols(c) + ") SELECT x.rowid," + sel +
                              " FROM main.snapshots x LEFT JOIN s.snapshots b ON b.rowid = x.rowid AND b.snapshot_id = x.snapshot_id ORDER BY x.rowid");
        } else if (rowid) {
            exec(builder, "INSERT INTO n.\"" + t + "\"(rowid," + cols(c) + ") SELECT rowid," + cols(c) + " FROM main.\"" + t +
                              "\" ORDER BY rowid");
        } else {
            exec(builder, "INSERT INTO n.\"" + t + "\"(" + cols(c) + ") SELECT " + cols(c) + " FROM main.\"" + t + "\"");
        }
    };
    for (const auto& t : schema.rowid_tables) {
        copy(t, true);
        if (t == "snapshots") g_phase(3);
    }
    for (const auto& t : schema.rowless_tables) copy(t, false);
    for (const auto& t : schema.shadow_tables)
        copy(t, text_of(builder, "SELECT sql FROM main.sqlite_master WHERE name = '" + t + "'").find("WITHOUT ROWID") ==
                    std::string::npos);
    if (scalar(builder, "SELECT count(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'") > 0)
        exec(builder, "DELETE FROM n.sqlite_sequence; INSERT INTO n.sqlite_sequence SELECT * FROM main.sqlite_sequence");
    g_phase(4);
    for (const auto& sql : later) exec(builder, in_new_file(sql));
    exec(builder, "COMMIT");
    g_phase(5);
    exec(builder, "DETACH s");
    exec(builder, "DETACH n");
    sqlite3_close(builder);
    fsync_path(fresh, false);
    // 3. Catching up off the lanes: the rows written meanwhile carried over
    // in short passes on the writer's ordinary holds (the log keeps what is
    // written during a pass for the next), then the store's own log
    // checkpointed, so that the swap itself has little left to do.
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        exec(s.writer, "ATTACH '" + fresh.string() + "' AS n");
        exec(s.writer, "PRAGMA n.synchronous = FULL");
    }
    // At most 64 rows a pass, until a pass finds fewer than 16 (or after 64
    // passes: captures faster than the carry would never let it end).
    for (int pass = 0; pass < 64; ++pass) {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        const auto h0 = Clock::now();
        const std::size_t rows = carry(s.writer, schema, false, 64);
        exec(s.writer, "COMMIT");
        o.writer_held_ms = std::max(o.writer_held_ms, ms_between(h0, Clock::now()));
        o.carried_before += rows;
        if (rows < 16) break;
    }
    g_phase(6);
    {
        std::shared_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        const auto h0 = Clock::now();
        // Passive: it waits for no search; the swap's own checkpoint then
        // has only what came after.
        exec(s.writer, "PRAGMA wal_checkpoint(PASSIVE)");
        o.writer_held_ms = std::max(o.writer_held_ms, ms_between(h0, Clock::now()));
    }
    g_phase(7);
    // 4. The swap, every lane held.
    {
        const auto asked = Clock::now();
        s.swap_pending = true;
        std::unique_lock l(s.lanes);
        std::lock_guard w(s.writer_mu);
        s.swap_pending = false;  // the lanes are held: whoever comes now waits for them
        const auto h0 = Clock::now();
        o.lanes_wait_ms = ms_between(asked, h0);
        g_phase(8);
        auto step = Clock::now();
        o.carried_at_swap = carry(s.writer, schema, true);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "carry " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        g_phase(9);
        exec(s.writer, "COMMIT");
        g_phase(10);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "commit " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        exec(s.writer, "DETACH n");
        exec(s.writer, "DROP TABLE temp.carried");
        for (const auto& t : schema.rowid_tables)
            for (const char* op : {"INSERT", "UPDATE", "DELETE", "moved"})
                exec(s.writer, "DROP TRIGGER temp.\"carry_" + t + "_" + op + "\"");
        exec(s.writer, "PRAGMA wal_checkpoint(TRUNCATE)");
        g_phase(11);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "checkpoint " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        s.close();
        g_phase(12);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "close " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        if (fs::exists(s.path.string() + "-wal")) die("the store's log outlived its last connection");
        {
            sqlite3* n = open_store(fresh, false);  // WAL from here on
            sqlite3_close(n);
        }
        fsync_path(fresh, false);
        g_phase(13);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "log on, sync " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        // A second name keeps the old file's blocks from being freed by the
        // rename, within the hold (at a million rows that made the folder's
        // sync take most of a second); the name goes once the lanes are
        // given back, and a start removes it if it is still there.
        fs::remove(old);
        fs::create_hard_link(s.path, old);
        fs::rename(fresh, s.path);
        g_phase(14);
        fsync_path(s.path.parent_path(), true);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "link, rename, sync folder " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        s.open(s.s_readers_);
        g_phase(15);
        o.swap_steps += std::string(o.swap_steps.empty() ? "" : ", ") + "reopen " + std::to_string(static_cast<int>(ms_between(step, Clock::now()))) + " ms";
        step = Clock::now();
        o.lanes_held_ms = ms_between(h0, Clock::now());
    }
    fs::remove(old);
    o.wall_ms = ms_between(t0, Clock::now());
    o.written = wchar() - w0;
    return o;
}

std::string common_word(sqlite3* db) {
    std::map<std::string, int> n;
    for (const auto& c : column_of(db, "SELECT content FROM snapshots WHERE rowid % 500 = 1")) {
        std::string w;
        for (char ch : c + " ") {
            if (std::isalpha(static_cast<unsigned char>(ch))) {
                w += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            } else {
                if (w.size() >= 4) ++n[w];
                w.clear();
            }
        }
    }
    std::string best;
    for (const auto& [w, k] : n)
        if (best.empty() || k > n[best]) best = w;
    return best;
}

// The round's result against what the daemon's sweep made and what the
// captures wrote: every snapshot's body and body_v as the daemon's sweep
// left them, every other column of every table (the full-text index's own
// tables included) and the schema as they were before the sweep, apart from
// the rows the captures wrote.
std::string check(sqlite3* db, const fs::path& unswept, const fs::path& swept, const Schema& schema, const Activity& a) {
    std::string out;
    out += "integrity " + text_of(db, "PRAGMA integrity_check");
    char* err = nullptr;
    const bool fts = sqlite3_exec(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES('integrity-check')", nullptr,
                                  nullptr, &err) == SQLITE_OK;
    out += std::string(", full-text ") + (fts ? "ok" : std::string("FAILED ") + (err ? err : ""));
    out += ", journal " + text_of(db, "PRAGMA journal_mode");
    std::size_t missing = 0, unfound = 0;
    for (const auto& c : a.inserted) {
        sqlite3_stmt* st = prep(db, "SELECT rowid FROM snapshots WHERE snapshot_id = ?1");
        sqlite3_bind_text(st, 1, c.id.c_str(), -1, SQLITE_TRANSIENT);
        const bool there = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == c.rowid;
        sqlite3_finalize(st);
        const bool gone = std::find(a.deleted.begin(), a.deleted.end(), c.id) != a.deleted.end();
        if (there == gone) ++missing;
        if (!gone && scalar(db, "SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH '" + c.token + "'") != 1)
            ++unfound;
    }
    std::size_t deleted_back = 0, sight_wrong = 0;
    std::set<std::string> touched;
    for (const auto& d : a.deleted) {
        touched.insert(d);
        if (scalar(db, "SELECT count(*) FROM snapshots WHERE snapshot_id = '" + d + "'") != 0) ++deleted_back;
    }
    std::map<std::string, long long> last;
    for (const auto& [id, n] : a.sighted) last[id] = n;
    for (const auto& [id, n] : last) {
        touched.insert(id);
        if (std::find(a.deleted.begin(), a.deleted.end(), id) == a.deleted.end() &&
            scalar(db, "SELECT sighting_count FROM snapshots WHERE snapshot_id = '" + id + "'") != n)
            ++sight_wrong;
    }
    for (const auto& c : a.inserted) touched.insert(c.id);
    exec(db, "ATTACH '" + swept.string() + "' AS s");
    const bool against_before = !unswept.empty();
    if (against_before) exec(db, "ATTACH '" + unswept.string() + "' AS p");
    exec(db, "CREATE TEMP TABLE touched (id TEXT PRIMARY KEY)");
    for (const auto& id : touched) exec(db, "INSERT OR IGNORE INTO temp.touched VALUES ('" + id + "')");
    const std::string untouched = " WHERE snapshot_id NOT IN (SELECT id FROM temp.touched)";
    const long long bodies_differ = scalar(
        db, "SELECT (SELECT count(*) FROM (SELECT rowid, snapshot_id, body, body_v FROM main.snapshots" + untouched +
                " EXCEPT SELECT rowid, snapshot_id, body, body_v FROM s.snapshots" + untouched + ")) + "
                "(SELECT count(*) FROM (SELECT rowid, snapshot_id, body, body_v FROM s.snapshots" + untouched +
                " EXCEPT SELECT rowid, snapshot_id, body, body_v FROM main.snapshots" + untouched + "))");
    std::string unlike;
    auto compare = [&](const std::string& t, const std::string& columns, const std::string& where) {
        const std::string a_ = "SELECT " + columns + " FROM main.\"" + t + "\"" + where;
        const std::string b_ = "SELECT " + columns + " FROM p.\"" + t + "\"" + where;
        const long long n = scalar(db, "SELECT (SELECT count(*) FROM (" + a_ + " EXCEPT " + b_ + ")) + (SELECT count(*) FROM (" +
                                           b_ + " EXCEPT " + a_ + "))");
        if (n != 0) unlike += " " + t + "(" + std::to_string(n) + ")";
    };
    for (const auto& t : against_before ? schema.rowid_tables : std::vector<std::string>{}) {
        if (t == "snapshots") {
            std::vector<std::string> c;
            for (const auto& x : schema.columns.at(t))
                if (x != "body" && x != "body_v") c.push_back(x);
            compare(t, "rowid," + cols(c), untouched);
        } else {
            compare(t, "rowid,*", "");
        }
    }
    if (against_before) {
        for (const auto& t : schema.rowless_tables) compare(t, "*", "");
        for (const auto& t : schema.shadow_tables) compare(t, "*", "");
        compare("sqlite_master", "type,name,tbl_name,sql", "");
        for (const char* p : {"user_version", "page_size", "application_id", "auto_vacuum"})
            if (scalar(db, std::string("PRAGMA main.") + p) != scalar(db, std::string("PRAGMA p.") + p))
                unlike += std::string(" ") + p;
        exec(db, "DETACH p");
    } else {
        unlike = " (not compared)";
    }
    exec(db, "DETACH s");
    exec(db, "DROP TABLE temp.touched");
    out += ", captures " + std::to_string(a.inserted.size()) + " (missing " + std::to_string(missing) + ", not found " +
           std::to_string(unfound) + "), deletes " + std::to_string(a.deleted.size()) + " (back " +
           std::to_string(deleted_back) + "), sightings wrong " + std::to_string(sight_wrong) +
           "; bodies unlike the daemon's sweep " + std::to_string(bodies_differ) +
           "; unlike the store before the sweep besides bodies:" + (unlike.empty() ? std::string(" nothing") : unlike);
    return out;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}


// A kill round: the new-file sweep run in a child with captures going on,
// killed (SIGKILL) a moment after it reaches `phase`; then what the next
// start does (the half-built file and its sidecars removed) and the checks:
// the store opens and is whole, every capture the child had committed is
// there with its rowid and found by the full-text index, every delete
// holds.
std::string kill_round(const fs::path& work, const fs::path& swept, const Schema& schema, int phase, int delay_ms,
                       int per_second) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        g_report_fd = fds[1];
        g_phase = [](int k) { report("P " + std::to_string(k)); };
        Store s;
        s.path = work;
        s.open(1);
        Activity a;
        std::thread captures([&] { capture_loop(s, a, per_second, 99); });
        std::this_thread::sleep_for(200ms);
        sweep_new_file(s, swept, schema);
        std::this_thread::sleep_for(300ms);
        report("END");
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::vector<std::string> lines;
    std::string buf;
    bool killed = false, reached = false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            lines.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            if (!killed && lines.back() == "P " + std::to_string(phase)) {
                reached = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The next start.
    for (const char* x : {"", "-journal", "-wal", "-shm"}) fs::remove(work.string() + ".new" + x);
    fs::remove(work.string() + ".old");
    sqlite3* db = open_store(work, false);
    std::string out = std::string(reached ? "" : "(phase never reached) ") +
                      (WIFSIGNALED(status) ? "killed" : "ran to its end") + ": integrity " +
                      text_of(db, "PRAGMA integrity_check");
    char* err = nullptr;
    out += sqlite3_exec(db, "INSERT INTO snapshots_fts(snapshots_fts) VALUES('integrity-check')", nullptr, nullptr, &err) ==
                   SQLITE_OK
               ? ", full-text ok"
               : std::string(", full-text FAILED ") + (err ? err : "");
    std::size_t captures = 0, missing = 0, deletes = 0, back = 0;
    std::set<std::string> deleted;
    for (const auto& l : lines)
        if (l.rfind("D ", 0) == 0) deleted.insert(l.substr(2));
    for (const auto& l : lines) {
        if (l.rfind("C ", 0) != 0) continue;
        ++captures;
        std::istringstream in(l.substr(2));
        std::string id, token;
        long long rowid = 0;
        in >> id >> rowid >> token;
        if (deleted.count(id)) continue;
        sqlite3_stmt* st = prep(db, "SELECT rowid FROM snapshots WHERE snapshot_id = ?1");
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        const bool there = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == rowid;
        sqlite3_finalize(st);
        if (!there || scalar(db, "SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH '" + token + "'") != 1)
            ++missing;
    }
    for (const auto& id : deleted) {
        ++deletes;
        if (scalar(db, "SELECT count(*) FROM snapshots WHERE snapshot_id = '" + id + "'") != 0) ++back;
    }
    const long long unswept_rows = scalar(db, "SELECT count(*) FROM snapshots WHERE body_v = 0");
    out += ", committed captures " + std::to_string(captures) + " (missing " + std::to_string(missing) + "), deletes " +
           std::to_string(deletes) + " (back " + std::to_string(back) + "), " +
           (unswept_rows == 0 ? std::string("the swept file in place") : "the old file in place") + ", journal " +
           text_of(db, "PRAGMA journal_mode");
    sqlite3_close(db);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: body_new_file_bench <unswept.db> <swept.db> [rounds=2] [captures a second=20] [searchers=2]");
    const fs::path unswept = argv[1], swept = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    const int per_second = argc > 4 ? std::atoi(argv[4]) : 20;
    const int searchers = argc > 5 ? std::atoi(argv[5]) : 2;
    const fs::path work = unswept.parent_path() / "new-file-bench" / "tarnwick.db";
    // ONLY=place or ONLY=new runs one way alone; WORK_ON_STORE=1 sweeps the
    // given store itself instead of a copy (one round, so that a big store
    // is not on the disk three times; nothing is then compared with the
    // store as it was).
    const std::string only = std::getenv("ONLY") ? std::getenv("ONLY") : "";
    const bool on_store = std::getenv("WORK_ON_STORE") && std::string_view(std::getenv("WORK_ON_STORE")) == "1";
    fs::create_directories(work.parent_path());
    const double store_mb = static_cast<double>(fs::file_size(unswept)) / 1e6;
    Schema schema;
    std::string word;
    {
        sqlite3* db = open_store(unswept, true);
        schema = read_schema(db);
        word = common_word(db);
        sqlite3_close(db);
    }
    std::printf("store %.0f MB; %zu tables carried by rowid, %zu copied whole; searching '%s'; %d captures a second, "
                "%d searchers\n",
                store_mb, schema.rowid_tables.size(), schema.rowless_tables.size(), word.c_str(), per_second, searchers);
    if (const char* k = std::getenv("KILL_ROUNDS")) {
        std::mt19937 rng(7);
        const int n = std::atoi(k);
        for (int round = 0; round < n; ++round) {
            const int phase = 1 + round % 15;
            const int delay = round < 15 ? 0 : std::uniform_int_distribution<int>(0, 20)(rng);
            for (const char* x : {"", "-wal", "-shm", ".old", ".new", ".new-journal", ".new-wal", ".new-shm"})
                fs::remove(work.string() + x);
            fs::copy_file(unswept, work);
            std::printf("kill %2d after phase %2d + %2d ms: %s\n", round + 1, phase, delay,
                        kill_round(work, swept, schema, phase, delay, std::max(per_second, 1)).c_str());
            std::fflush(stdout);
        }
        fs::remove_all(work.parent_path());
        return 0;
    }
    for (int round = 1; round <= rounds; ++round) {
        for (const bool fresh : {false, true}) {
            if ((only == "new" && !fresh) || (only == "place" && fresh)) continue;
            if (!on_store) {
                for (const char* x : {"", "-wal", "-shm", ".old", ".new"}) fs::remove(work.string() + x);
                fs::copy_file(unswept, work);
            }
            ::sync();
            Store s;
            s.path = on_store ? unswept : work;
            s.open(searchers);
            Activity a;
            std::vector<std::thread> threads;
            if (per_second > 0)
                threads.emplace_back([&] { capture_loop(s, a, per_second, static_cast<unsigned>(round * 2 + fresh)); });
            for (int i = 0; i < searchers; ++i)
                threads.emplace_back([&, i] { search_loop(s, a, static_cast<std::size_t>(i), word); });
            std::this_thread::sleep_for(500ms);
            const std::string load = load_text();
            const Outcome o = fresh ? sweep_new_file(s, swept, schema) : sweep_in_place(s, swept);
            std::this_thread::sleep_for(500ms);
            a.stop = true;
            for (auto& t : threads) t.join();
            {
                std::lock_guard w(s.writer_mu);
                exec(s.writer, "PRAGMA wal_checkpoint(TRUNCATE)");
            }
            std::printf("round %d %-9s %7.1f s, write calls %5.0f MB = %.2f x the store; all lanes held %.0f ms (after %.0f ms waiting for them; rows carried %zu before, %zu then), "
                        "writer held %.0f ms at most, a capture waited %.0f ms at most; searches p50 %.1f p95 %.1f "
                        "max %.0f ms (%zu); the captures' own write calls %.0f MB; load %s\n",
                        round, fresh ? "new file" : "in place", o.wall_ms / 1000, static_cast<double>(o.written) / 1e6,
                        static_cast<double>(o.written) / 1e6 / store_mb, o.lanes_held_ms, o.lanes_wait_ms, o.carried_before, o.carried_at_swap,
                        o.writer_held_ms,
                        a.writer_wait_max_ms, pct(a.search_ms, 0.5), pct(a.search_ms, 0.95), pct(a.search_ms, 1.0),
                        a.search_ms.size(), static_cast<double>(a.capture_written) / 1e6, load.c_str());
            if (fresh) std::printf("          swap: %s\n", o.swap_steps.c_str());
            std::printf("          %s\n", check(s.writer, on_store ? fs::path() : unswept, swept, schema, a).c_str());
            std::fflush(stdout);
            s.close();
        }
    }
    if (!on_store) fs::remove_all(work.parent_path());
}
