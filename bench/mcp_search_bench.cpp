// What an assistant and a user wait for on the same store of generated
// snapshots (testing/corpus.h, the store of search_e2e_bench), with the
// running daemon:
//
// 1. An assistant's search through the bridge with the official MCP client
//    (bench/mcp_sdk: `search_memory` over stdio), alternated query by query
//    with the same search on the daemon's HTTP route; p50 / p95 per query
//    kind, and whether the MCP p50 is within 1.3x the direct one + 2 ms.
// 2. A search right after a 1-row write (POST /stats/record, the write each
//    MCP call makes) next to a search without one, alternated; the raw
//    full-text query likewise, after a 1-row write from another connection,
//    as the reference of what a write costs any reader of the file.
//
// Run by hand:
//   npm ci --prefix bench/mcp_sdk      (once; the client is for this bench only)
//   build/bench/mcp_search_bench [snapshots=100000] [queries per kind=60]
// The store is generated once into build/bench-data/e2e-<n>/ (as
// search_e2e_bench does; TARNWICK_BENCH_DATA names another folder).
// TARNWICK_BENCH_DAEMON names the daemon to run (default: this build's), and
// TARNWICK_BENCH_BRIDGE the bridge.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/search/hit.h"
#include "testing/corpus.h"
#include "testing/corpus_store.h"
#include "testing/daemon_process.h"

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using namespace tarnwick;

namespace {

constexpr std::uint64_t kSeed = 17;  // the store of search_e2e_bench

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    return build_dir() / "bench-data";
}

fs::path from_env(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

double ms_since(BenchClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

struct Stats {
    double p50 = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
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

struct Running {
    std::unique_ptr<testing::DaemonProcess> process;
    std::uint16_t port = 0;
    std::string token;
};

std::optional<Running> start(const fs::path& binary, const fs::path& home) {
    fs::remove(home / ".tarnwick" / "effective-port");
    Running d;
    d.process = std::make_unique<testing::DaemonProcess>(binary, home, std::vector<std::string>{},
                                                         std::map<std::string, std::string>{{"TARNWICK_LOG", "warn"},
                                                                                            {"TARNWICK_MCP_PORT", "0"}});
    const bool ok = testing::eventually(
        [&] {
            if (!d.process->running()) return true;
            std::ifstream f(home / ".tarnwick" / "effective-port");
            std::string text((std::istreambuf_iterator<char>(f)), {});
            if (text.empty() || text.back() != '\n') return false;
            const auto port = static_cast<std::uint16_t>(std::stoi(text));
            auto h = testing::health(port);
            if (h && h->value("status", "") == "ok") {
                d.port = port;
                return true;
            }
            return false;
        },
        std::chrono::minutes(10));
    if (!ok || !d.process->running() || d.port == 0) {
        std::fprintf(stderr, "the daemon did not reach ok:\n%s\n", d.process->err().c_str());
        return std::nullopt;
    }
    std::ifstream tf(home / ".tarnwick" / "api-token");
    std::getline(tf, d.token);
    return d;
}

bool ensure_store(const fs::path& daemon, const fs::path& home, std::size_t n) {
    if (fs::exists(home / "snapshots.done")) return true;
    fs::remove_all(home);
    fs::create_directories(home);
    {
        auto first = start(daemon, home);
        if (!first) return false;
        first->process->signal(SIGTERM);
        first->process->wait(std::chrono::minutes(2));
    }
    const auto db = home / ".local" / "share" / "tarnwick" / "tarnwick.db";
    auto r = testing::write_generated_snapshots(db, kSeed, n, [n](std::size_t done) {
        std::fprintf(stderr, "\r%zu / %zu snapshots", done, n);
    });
    std::fprintf(stderr, "\n");
    if (!r) {
        std::fprintf(stderr, "could not write the store: %s\n", r.error().to_string().c_str());
        return false;
    }
    std::ofstream(home / "snapshots.done") << n;
    return true;
}

// First: the node client's timings, side by side.
bool mcp_round(const Running& d, const fs::path& home, const fs::path& bridge, const testing::CorpusQueries& q) {
    const fs::path sdk = from_env("TARNWICK_MCP_SDK_DIR", build_dir().parent_path() / "bench" / "mcp_sdk");
    if (!fs::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk")) {
        std::printf("MCP client: run `npm ci --prefix %s` first\n", sdk.c_str());
        return false;
    }
    const fs::path queries = home / "mcp-queries.json";
    std::ofstream(queries) << nlohmann::json{{"rare word", q.rare}, {"common word", q.common}, {"2-4 words", q.phrases}}
                                  .dump();
    const fs::path out = home / "mcp-times.json";
    const std::string cmd = "node '" + (sdk / "mcp_search.mjs").string() + "' '" + bridge.string() + "' '" +
                            home.string() + "' " + std::to_string(d.port) + " " + d.token + " '" + queries.string() +
                            "' > '" + out.string() + "'";
    const std::string load_before = load();
    if (std::system(cmd.c_str()) != 0) {
        std::printf("MCP client failed\n");
        return false;
    }
    std::ifstream f(out);
    const auto times = nlohmann::json::parse(f, nullptr, false);
    if (!times.is_object()) return false;
    std::printf("search through MCP (official client, search_memory) vs the HTTP route, alternated; load %s -> %s\n",
                load_before.c_str(), load().c_str());
    std::printf("  %-12s %22s %22s %16s\n", "query kind", "MCP p50 / p95 ms", "direct p50 / p95 ms", "goal p50 <=");
    bool all = true;
    for (const char* kind : {"rare word", "common word", "2-4 words"}) {
        const auto m = stats(times[kind]["mcp"].get<std::vector<double>>());
        const auto h = stats(times[kind]["direct"].get<std::vector<double>>());
        const double goal = 1.3 * h.p50 + 2.0;
        all = all && m.p50 <= goal;
        std::printf("  %-12s %10.2f / %8.2f %10.2f / %8.2f %10.2f %s\n", kind, m.p50, m.p95, h.p50, h.p95, goal,
                    m.p50 <= goal ? "met" : "MISSED");
    }
    return all;
}

// Then: a search after a 1-row write next to one without, alternated.
bool write_round(const Running& d, const fs::path& db_file, const testing::CorpusQueries& q) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ? ORDER BY rank LIMIT 20", -1,
                       &st, nullptr);
    sqlite3_stmt* bump = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO usage_counters (day, kind, n) VALUES ('2000-01-01', 'bench', 1) "
                       "ON CONFLICT(day, kind) DO UPDATE SET n = n + 1",
                       -1, &bump, nullptr);
    auto run_raw = [&](const std::string& match) {
        const auto t0 = BenchClock::now();
        sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
        return ms_since(t0);
    };
    auto search = [&](const std::string& text) {
        const auto t0 = BenchClock::now();
        auto reply = testing::http_get_reply(d.port, "/search?q=" + url_encode(text) + "&limit=20", d.token);
        if (!reply || reply->status != 200) std::fprintf(stderr, "search failed\n");
        return ms_since(t0);
    };
    auto daemon_write = [&] {
        auto r = testing::http_post_reply(d.port, "/stats/record", d.token, R"({"kind":"edit"})");
        if (!r || r->status != 200) std::fprintf(stderr, "write failed\n");
    };
    auto raw_write = [&] {
        sqlite3_step(bump);
        sqlite3_reset(bump);
    };
    std::printf("a search after a 1-row write vs without, alternated; load %s\n", load().c_str());
    std::printf("  %-12s %24s %24s %8s %24s %24s %8s\n", "query kind", "/search plain p50/p95", "after write p50/p95",
                "ratio", "raw plain p50/p95", "raw after write p50/p95", "ratio");
    bool all = true;
    for (const auto& [kind, list] : {std::pair<const char*, const std::vector<std::string>*>{"rare word", &q.rare},
                                     {"common word", &q.common},
                                     {"2-4 words", &q.phrases}}) {
        std::vector<double> plain, written, raw_plain, raw_written;
        // Each query once before timing, so neither side is its first.
        for (const auto& text : *list) {
            search(text);
            run_raw(search::fts_match_text(text));
        }
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string& text = (*list)[i];
            const std::string match = search::fts_match_text(text);
            auto one_plain = [&] {
                plain.push_back(search(text));
                raw_plain.push_back(run_raw(match));
            };
            auto one_written = [&] {
                daemon_write();
                written.push_back(search(text));
                raw_write();
                raw_written.push_back(run_raw(match));
            };
            if (i % 2 == 0) {
                one_plain();
                one_written();
            } else {
                one_written();
                one_plain();
            }
        }
        const auto a = stats(plain), b = stats(written), c = stats(raw_plain), e = stats(raw_written);
        const double ratio = b.p50 / a.p50, raw_ratio = e.p50 / c.p50;
        all = all && ratio <= 1.3;
        std::printf("  %-12s %11.2f / %10.2f %11.2f / %10.2f %7.2fx %11.2f / %10.2f %11.2f / %10.2f %7.2fx %s\n", kind,
                    a.p50, a.p95, b.p50, b.p95, ratio, c.p50, c.p95, e.p50, e.p95, raw_ratio,
                    ratio <= 1.3 ? "met" : "MISSED");
    }
    sqlite3_finalize(st);
    sqlite3_finalize(bump);
    sqlite3_close(raw);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::size_t per_kind = argc > 2 ? std::stoul(argv[2]) : 60;
    const fs::path daemon = from_env("TARNWICK_BENCH_DAEMON", build_dir() / "daemon" / "tarnwick_d");
    const fs::path bridge = from_env("TARNWICK_BENCH_BRIDGE", build_dir() / "bridge" / "tarnwick_mcp");
    const fs::path home = bench_data() / ("e2e-" + std::to_string(n));
    const fs::path db_file = home / ".local" / "share" / "tarnwick" / "tarnwick.db";
    if (!ensure_store(daemon, home, n)) return 1;
    std::printf("store: %zu snapshots, %.0f MB; daemon %s, bridge %s\n", n,
                static_cast<double>(fs::file_size(db_file)) / 1e6, daemon.c_str(), bridge.c_str());
    const auto queries = testing::corpus_queries(kSeed, n, per_kind);

    auto d = start(daemon, home);
    if (!d) return 1;
    const bool mcp_ok = mcp_round(*d, home, bridge, queries);
    const bool write_ok = write_round(*d, db_file, queries);
    d->process->signal(SIGTERM);
    d->process->wait(std::chrono::minutes(2));
    return mcp_ok && write_ok ? 0 : 1;
}
