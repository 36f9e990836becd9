// What a user waits for when searching: GET /search through the running
// daemon (one connection per request, as the desktop program and the bridge
// make them) on a store of generated snapshots (testing/corpus.h: English
// prose, median 280 words, 13 applications, 225 domains), next to the raw
// full-text query on the same file with the same quoted text:
//   SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ? ORDER BY rank LIMIT 20
// for four kinds of query (a rare word, a common word, runs of 2 to 4 words,
// and the same runs between quotes, whose raw form is the FTS5 phrase query),
// and next to the daemon's two full-text forms run plainly on that file (the
// query with every word and the rows joined, then with any word, 40 rows
// each), with the daemon's CPU time per request (steadier than wall time on
// a busy machine) and, for each kind, the share of /search hits whose row
// matches the raw query (for quoted runs: holds the phrase).
// Also: where the time goes, each source of the search timed in this process
// on its own connections to the same file (p50 / p95 per source and kind);
// the daemon's memory (resident, anonymous and file-backed) at "ok" and after
// the searches; and the time to "ok" after an unclean exit.
//
// Run by hand: build/bench/search_e2e_bench [snapshots=100000] [queries per kind=70]
// The store is generated once into build/bench-data/e2e-<n>/ (TARNWICK_BENCH_DATA
// names another folder) and reused; the 1,000,000 store takes a while to write.
// TARNWICK_BENCH_DAEMON names the daemon binaries to run, separated by ':'
// (default: this build's); with two or more, they take turns, twice each
// (TARNWICK_BENCH_ROUNDS passes instead). TARNWICK_BENCH_CAPTURE=1 hands the
// daemon this process's desktop session, so that it captures meanwhile.
// TARNWICK_BENCH_SETTLE=seconds waits that long after each start before the
// searches.
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/db/pool.h"
#include "daemon/search/hit.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/lexical.h"
#include "daemon/search/pagerank.h"
#include "testing/corpus.h"
#include "testing/daemon_process.h"

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using namespace tarnwick;

namespace {

constexpr std::uint64_t kSeed = 17;

double ms_since(BenchClock::time_point t0) { return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count(); }

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data";
}

// TARNWICK_BENCH_DAEMON names the daemon binaries to run, separated by ':'
// (an older build beside this one); by default this build's daemon.
std::vector<fs::path> daemon_paths() {
    std::vector<fs::path> out;
    if (const char* p = std::getenv("TARNWICK_BENCH_DAEMON")) {
        std::string_view rest = p;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (colon != 0) out.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (out.empty()) out.push_back(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "tarnwick_d");
    return out;
}

std::string url_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

bool sql(sqlite3* db, const char* text) {
    char* err = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "%s: %s\n", text, err ? err : "?");
    sqlite3_free(err);
    return false;
}

// The generated snapshots, written into the schema a first start of the
// daemon made.
bool fill(const fs::path& db_file, std::size_t n) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                       "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                       -1, &st, nullptr);
    const auto t0 = BenchClock::now();
    constexpr std::size_t kBatch = 20'000;
    for (std::size_t from = 0; from < n; from += kBatch) {
        if (!sql(db, "BEGIN")) return false;
        for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
            const auto s = testing::generated_snapshot(kSeed, i);
            std::string domain;
            if (!s.url.empty()) domain = s.url.substr(8, s.url.find('/', 8) - 8);
            sqlite3_bind_text(st, 1, s.snapshot_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, s.content.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, s.app.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, s.window_title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 5, s.url.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 6, domain.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 7, s.captured_at);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
                return false;
            }
            sqlite3_reset(st);
        }
        if (!sql(db, "COMMIT")) return false;
        std::fprintf(stderr, "\r%zu / %zu snapshots (%.0f s)", std::min(n, from + kBatch), n, ms_since(t0) / 1000);
    }
    std::fprintf(stderr, "\n");
    sqlite3_finalize(st);
    sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return true;
}

struct Daemon {
    std::unique_ptr<testing::DaemonProcess> process;
    std::uint16_t port = 0;
    std::string token;
    double boot_ms = 0;
};

std::optional<std::uint16_t> port_of(const fs::path& home) {
    std::ifstream f(home / ".tarnwick" / "effective-port");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(text));
}

std::optional<Daemon> start(const fs::path& binary, const fs::path& home) {
    fs::remove(home / ".tarnwick" / "effective-port");
    Daemon d;
    const auto t0 = BenchClock::now();
    // The MCP listener on a port of its own: the default one may be held by
    // another daemon on this machine, and this one would then not start.
    std::map<std::string, std::string> env{{"TARNWICK_LOG", "warn"}, {"TARNWICK_MCP_PORT", "0"}};
    // TARNWICK_BENCH_CAPTURE=1: the daemon gets this process's desktop
    // session (display, session bus, runtime folder), so it captures the
    // window in front while it answers the searches.
    if (const char* c = std::getenv("TARNWICK_BENCH_CAPTURE"); c && std::string_view(c) == "1")
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name)) env[name] = v;
    d.process = std::make_unique<testing::DaemonProcess>(binary, home, std::vector<std::string>{}, env);
    const bool ok = testing::eventually(
        [&] {
            if (!d.process->running()) return true;
            auto p = port_of(home);
            if (!p) return false;
            auto h = testing::health(*p);
            if (h && h->value("status", "") == "ok") {
                d.port = *p;
                return true;
            }
            return false;
        },
        std::chrono::minutes(10));
    d.boot_ms = ms_since(t0);
    if (!ok || !d.process->running() || d.port == 0) {
        std::fprintf(stderr, "the daemon did not reach ok:\n%s\n", d.process->err().c_str());
        return std::nullopt;
    }
    std::ifstream tf(home / ".tarnwick" / "api-token");
    std::getline(tf, d.token);
    return d;
}

void stop(Daemon& d) {
    d.process->signal(SIGTERM);
    d.process->wait(std::chrono::minutes(2));
}

// CPU time the process has used (user and system), in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // Fields after the command name (which may hold spaces) in parentheses;
    // utime and stime are the 14th and 15th fields of the line.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Stats {
    double p50 = 0, p95 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

// A pool on the store like the daemon's own (same connection settings),
// opened beside the running daemon; it only reads.
std::shared_ptr<db::Db> reader_pool(const fs::path& db_file) {
    auto open = [&](bool reader) -> std::optional<db::Connection> {
        auto c = db::Connection::open(db_file.string());
        if (!c || !db::apply_connection_settings(*c) || (reader && !db::apply_reader_settings(*c)))
            return std::nullopt;
        return std::move(*c);
    };
    auto writer = open(false);
    if (!writer) return nullptr;
    std::vector<db::Connection> readers;
    for (int i = 0; i < db::Db::kReaderCount; ++i) {
        auto c = open(true);
        if (!c) return nullptr;
        readers.push_back(std::move(*c));
    }
    return db::Db::assemble(db_file, "bench", std::move(*writer), std::move(readers), db::IntegrityState::verified);
}

// Each source's p50 / p95 over the queries, and the whole search (sources,
// fusion, loading the winners) in this process.
void source_times(db::Db& pool, const char* kind, const std::vector<std::string>& queries) {
    search::PprGraphCache ppr;
    const auto empty = search::vector::empty_index();
    std::map<std::string, std::vector<double>> per;
    std::vector<std::string> order;
    double held_ms = 0;
    for (const auto& q : queries) {
        search::SourceTimes times;
        const auto t0 = BenchClock::now();
        auto r = search::gather_lexical_sources(pool, ppr, search::fts_match_text(q), q, search::fetch_size(20), {},
                                                &times);
        if (!r) std::fprintf(stderr, "sources failed: %s\n", r.error().to_string().c_str());
        per["(sources)"].push_back(ms_since(t0));
        for (const auto& [name, ms] : times) {
            if (!per.count(name)) order.emplace_back(name);
            per[name].push_back(ms);
        }
        const auto t1 = BenchClock::now();
        auto hits = search::deep_search(pool, empty, ppr, q, 20, 0);
        if (!hits) std::fprintf(stderr, "search failed: %s\n", hits.error().to_string().c_str());
        per["(whole search)"].push_back(ms_since(t1));
        // As GET /search bounds it: the newest matches ranked; with the
        // longest time it held a read connection at once.
        (void)pool.take_lane_stats();
        const auto t2 = BenchClock::now();
        auto bounded = search::deep_search(pool, empty, ppr, q, 20, 0, {.newest_matches = search::kSearchNewestRanked});
        if (!bounded) std::fprintf(stderr, "search failed: %s\n", bounded.error().to_string().c_str());
        per["(as /search)"].push_back(ms_since(t2));
        const auto lanes = pool.take_lane_stats();
        held_ms = std::max(held_ms, static_cast<double>(lanes[static_cast<int>(db::Lane::read)].hold_max_us) / 1000.0);
    }
    order.emplace_back("(sources)");
    order.emplace_back("(whole search)");
    order.emplace_back("(as /search)");
    std::printf("  %s, in this process, p50 / p95 ms:", kind);
    for (const auto& name : order) {
        std::vector<double> v = per[name];
        std::sort(v.begin(), v.end());
        if (v.empty()) continue;
        std::printf(" %s %.2f / %.2f;", name.c_str(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]);
    }
    std::printf(" longest read held by one search as /search: %.1f ms\n", held_ms);
}


// One daemon binary's pass over the queries: boot, the three kinds through
// /search next to the raw full-text query, memory, then an unclean exit and
// the time to ok again.
bool daemon_round(const fs::path& binary, const fs::path& home, const fs::path& db_file,
                  const std::pair<const char*, const std::vector<std::string>*> (&kinds)[4]) {
    auto d = start(binary, home);
    if (!d) return false;
    std::printf("%s: boot to ok %.0f ms\n", binary.c_str(), d->boot_ms);
    // TARNWICK_BENCH_SETTLE=seconds: the daemon's one-off work after a start
    // (its deferred integrity check of the store begins 20 s after it) ends
    // before the searches are timed, so that it weighs on none of them.
    if (const char* settle = std::getenv("TARNWICK_BENCH_SETTLE"))
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(settle)));
    const auto at_ok = tarnwick::testing::process_memory(d->process->pid());

    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ? ORDER BY rank LIMIT 20", -1, &st,
                       nullptr);
    // The same query as the daemon's own two full-text forms would run it
    // unnarrowed: every word with the rows joined, then any word.
    sqlite3_stmt* rows_st = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT s.snapshot_id, COALESCE(s.body, s.content) FROM snapshots_fts AS f JOIN snapshots AS s "
                       "ON s.rowid = f.rowid WHERE snapshots_fts MATCH ? ORDER BY f.rank LIMIT 40",
                       -1, &rows_st, nullptr);
    // Does a hit's row match the raw query? For a quoted run: does it hold
    // the phrase.
    sqlite3_stmt* holds_st = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT 1 FROM snapshots AS s JOIN snapshots_fts AS f ON f.rowid = s.rowid "
                       "WHERE s.snapshot_id = ?1 AND snapshots_fts MATCH ?2",
                       -1, &holds_st, nullptr);
    auto holds = [&](const std::string& id, const std::string& match) {
        sqlite3_bind_text(holds_st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(holds_st, 2, match.c_str(), -1, SQLITE_TRANSIENT);
        const bool yes = sqlite3_step(holds_st) == SQLITE_ROW;
        sqlite3_reset(holds_st);
        return yes;
    };
    auto run_raw = [](sqlite3_stmt* s, const std::string& match) {
        const auto t0 = BenchClock::now();
        sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        return ms_since(t0);
    };

    std::printf("  %-12s %28s %28s %20s %8s %14s %9s  %s\n", "query kind", "/search p50/p95/max ms", "raw FTS5 p50/p95/max ms",
                "both forms p50/p95", "hits", "daemon CPU ms", "matching", "slowest");
    std::size_t failures = 0;
    for (const auto& [name, list] : kinds) {
        std::vector<double> daemon_ms, raw_ms, forms_ms;
        std::vector<std::pair<double, std::string>> slowest;
        std::size_t hits = 0, matching = 0;
        double daemon_cpu = 0;
        for (const auto& q : *list) {
            const double cpu0 = cpu_ms(d->process->pid());
            auto t0 = BenchClock::now();
            auto reply = testing::http_get_reply(d->port, "/search?q=" + url_encode(q) + "&limit=20", d->token);
            daemon_ms.push_back(ms_since(t0));
            daemon_cpu += cpu_ms(d->process->pid()) - cpu0;
            slowest.emplace_back(daemon_ms.back(), q);
            if (!reply || reply->status != 200) ++failures;
            const std::string match = search::fts_match_text(q);
            if (reply && reply->status == 200)
                if (auto j = nlohmann::json::parse(reply->body, nullptr, false); j.is_array()) {
                    hits += j.size();
                    for (const auto& h : j)
                        if (h.is_object() && h.value("snapshot_id", "") != "" &&
                            holds(h.value("snapshot_id", ""), match))
                            ++matching;
                }
            raw_ms.push_back(run_raw(st, match));
            double forms = run_raw(rows_st, match);
            if (const std::string any = search::or_text(match); any != match) forms += run_raw(rows_st, any);
            forms_ms.push_back(forms);
        }
        std::sort(slowest.begin(), slowest.end(), std::greater<>());
        std::string slow;
        for (std::size_t i = 0; i < std::min<std::size_t>(2, slowest.size()); ++i)
            slow += (i ? ", \"" : "\"") + slowest[i].second + "\" " + std::to_string(static_cast<int>(slowest[i].first));
        const auto a = stats(daemon_ms), b = stats(raw_ms), f = stats(forms_ms);
        std::printf("  %-12s %10.2f /%8.2f /%8.2f %10.2f /%8.2f /%8.2f %10.2f /%8.2f %8.1f %14.2f %8.0f%%  %s\n", name,
                    a.p50, a.p95, a.max, b.p50, b.p95, b.max, f.p50, f.p95,
                    static_cast<double>(hits) / static_cast<double>(list->size()),
                    daemon_cpu / static_cast<double>(list->size()),
                    hits ? 100.0 * static_cast<double>(matching) / static_cast<double>(hits) : 100.0, slow.c_str());
        // The goals read "/search within k times the raw query and 1 ms":
        // the medians' ratio to the raw query alone and to it with 1 ms.
        std::printf("  %-12s p50 /search / raw %.2f, /search / (raw + 1 ms) %.2f\n", name, a.p50 / b.p50,
                    a.p50 / (b.p50 + 1.0));
    }
    sqlite3_finalize(st);
    sqlite3_finalize(rows_st);
    sqlite3_finalize(holds_st);
    sqlite3_close(raw);
    if (failures) std::printf("  failed requests: %zu\n", failures);
    const auto after = tarnwick::testing::process_memory(d->process->pid());
    std::printf("  daemon memory MB (resident / anonymous / file): at ok %.0f / %.0f / %.0f, after the searches %.0f / %.0f / %.0f\n",
                at_ok.rss, at_ok.anon, at_ok.file, after.rss, after.anon, after.file);

    // An unclean exit, then the time to ok again.
    d->process->signal(SIGKILL);
    d->process->wait();
    auto again = start(binary, home);
    if (!again) return false;
    std::printf("  boot to ok after an unclean exit: %.0f ms\n", again->boot_ms);
    const auto idle0 = tarnwick::testing::process_memory(again->process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const auto idle30 = tarnwick::testing::process_memory(again->process->pid());
    std::printf("  daemon memory MB at ok / 30 s later (resident): %.0f / %.0f\n", idle0.rss, idle30.rss);
    stop(*again);
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::size_t per_kind = argc > 2 ? std::stoul(argv[2]) : 70;
    const fs::path home = bench_data() / ("e2e-" + std::to_string(n));
    const fs::path db_file = home / ".local" / "share" / "tarnwick" / "tarnwick.db";
    const auto binaries = daemon_paths();
    if (!fs::exists(home / "snapshots.done")) {
        fs::remove_all(home);
        fs::create_directories(home);
        auto first = start(binaries.front(), home);
        if (!first) return 1;
        stop(*first);
        if (!fill(db_file, n)) return 1;
        std::ofstream(home / "snapshots.done") << n;
    }
    std::printf("store: %zu snapshots, %.0f MB\n", n, static_cast<double>(fs::file_size(db_file)) / 1e6);

    const auto queries = testing::corpus_queries(kSeed, n, per_kind);
    std::vector<std::string> quoted;
    for (const auto& p : queries.phrases) quoted.push_back('"' + p + '"');
    const std::pair<const char*, const std::vector<std::string>*> kinds[] = {{"rare word", &queries.rare},
                                                                            {"common word", &queries.common},
                                                                            {"2-4 words", &queries.phrases},
                                                                            {"\"2-4 words\"", &quoted}};

    // Per source first: it also brings the store into the page cache, so the
    // first daemon pass does not pay for that alone.
    if (auto pool = reader_pool(db_file)) {
        std::printf("where the time goes (this build's code):\n");
        for (const auto& [name, list] : kinds) source_times(*pool, name, *list);
    } else {
        std::printf("cannot open the store for the per-source times\n");
    }

    // Two passes over the binaries, alternated, so a trend on the machine
    // shows in both.
    // TARNWICK_BENCH_ROUNDS sets the number of passes (for repeats of one
    // binary).
    int passes = binaries.size() > 1 ? 2 : 1;
    if (const char* r = std::getenv("TARNWICK_BENCH_ROUNDS")) passes = std::max(1, std::atoi(r));
    bool ok = true;
    for (int pass = 0; pass < passes; ++pass)
        for (const auto& b : binaries) ok = daemon_round(b, home, db_file, kinds) && ok;
    return ok ? 0 : 1;
}
