// The diagnostics bundle and the GET routes of the statistics and context
// views on a store of 100,000 snapshots, through the daemon's own route
// table. Run by hand: build/bench/diagnostics_bench. Goals: the bundle under
// 500 ms, /context under 50 ms.
//
// The store is written once into build/bench-data/diag-100k/ and reused;
// TARNWICK_BENCH_DATA names another folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/app/route_setup.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "daemon/search/handle.h"
#include "daemon/server/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kSnapshots = 100'000;

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::temp_directory_path() : exe.parent_path().parent_path()) / "bench-data";
}

// 100,000 snapshots over the last 60 days in 40 applications and 200
// domains, with their ledger hours, wiki pages and working memory.
void fill(db::Db& db) {
    auto r = db.write([](db::Connection& c) -> Result<void> {
        TW_TRY(c.exec("BEGIN"));
        const std::int64_t now = std::time(nullptr);
        std::mt19937 rng(11);
        auto snap = TW_TRY(c.prepare(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, "
            "duration_s) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        auto ledger = TW_TRY(c.prepare(
            "INSERT INTO time_ledger(hour_ts, app, domain, title, seconds) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(hour_ts, app, domain, title) DO UPDATE SET seconds = seconds + excluded.seconds"));
        for (int i = 0; i < kSnapshots; ++i) {
            const std::int64_t at = now - 60 * 86400 + static_cast<std::int64_t>(i) * (60 * 86400 / kSnapshots);
            const std::string app = "app" + std::to_string(rng() % 40);
            const std::string domain = "site" + std::to_string(rng() % 200) + ".example.com";
            const std::string content = "Working on item " + std::to_string(i) + " of the quarterly plan with notes " +
                                        std::to_string(rng() % 100000);
            TW_TRY(snap.bind(1, "s" + std::to_string(i)));
            TW_TRY(snap.bind(2, content));
            TW_TRY(snap.bind(3, app));
            TW_TRY(snap.bind(4, "Window " + std::to_string(i % 977)));
            TW_TRY(snap.bind(5, "https://" + domain + "/page/" + std::to_string(i % 311)));
            TW_TRY(snap.bind(6, domain));
            TW_TRY(snap.bind(7, at));
            TW_TRY(snap.bind(8, at + 40));
            TW_TRY(snap.bind(9, 40.0));
            TW_TRY(snap.step());
            TW_TRY(snap.reset());
            TW_TRY(ledger.bind(1, at / 3600 * 3600));
            TW_TRY(ledger.bind(2, app));
            TW_TRY(ledger.bind(3, domain));
            TW_TRY(ledger.bind(4, "Window"));
            TW_TRY(ledger.bind(5, 40.0));
            TW_TRY(ledger.step());
            TW_TRY(ledger.reset());
        }
        TW_TRY(c.exec("INSERT INTO working_memory(snapshot_id, added_at) SELECT snapshot_id, last_seen_at FROM snapshots "
                      "ORDER BY last_seen_at DESC LIMIT 2000"));
        for (int p = 0; p < 500; ++p)
            TW_TRY(c.exec("INSERT INTO wiki_pages(slug, page_type, title, summary, mention_count, first_seen, last_seen, "
                          "updated_at) VALUES ('p" + std::to_string(p) + "', 'person', 'Person " + std::to_string(p) +
                          "', 'summary', " + std::to_string(p % 37) + ", 0, " + std::to_string(now - p * 3600) + ", 0)"));
        TW_TRY(c.exec("COMMIT"));
        return {};
    });
    if (!r) throw std::runtime_error(r.error().to_string());
}

struct Store {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<state::AppState> app;
    BlockingPool pool{2};
    server::RouteTable table;
    std::shared_ptr<search::SearchHandle> search;

    Store() {
        const fs::path dir = bench_data() / "diag-100k";
        const bool fresh = !fs::exists(dir / "tarnwick.db");
        fs::create_directories(dir);
        auto opened = db::open_database(dir);
        if (!opened) throw std::runtime_error(opened.error().to_string());
        db = *opened;
        if (fresh) fill(*db);
        cfg = std::make_shared<config::Config>(config::Config::defaults());
        cfg->db_path = dir / "tarnwick.db";
        cfg->log_dir = dir / "logs";
        cfg->identity_path = dir / "identity.txt";
        app = state::AppState::restore(state::StateSettings{});
        // Vector search off, as by default: the search layer is the full-text one.
        search = search::new_handle(db, search::vector::empty_index(), &pool);
        auto t = app::build_route_table(nullptr);
        if (!t) throw std::runtime_error(t.error().to_string());
        table = std::move(*t);
    }

    server::RouteResult get(std::string_view path, server::QueryMap q = {}) {
        server::RouteContext ctx;
        ctx.db = db;
        ctx.settings = cfg;
        ctx.app = app;
        ctx.blocking = &pool;
        ctx.search = search;
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, table.dispatch_get(path, q, ctx), boost::asio::use_future);
        io.run();
        return f.get();
    }
};

Store& store() {
    static Store s;
    return s;
}

void route(benchmark::State& state, const char* path, server::QueryMap q) {
    auto& s = store();
    for (auto _ : state) {
        auto r = s.get(path, q);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

void BM_DiagnosticsBundle(benchmark::State& state) { route(state, "/diagnostics/bundle", {}); }
void BM_Context(benchmark::State& state) { route(state, "/context", {{"q", "quarterly plan"}}); }
// A query that few captures match.
void BM_ContextRare(benchmark::State& state) { route(state, "/context", {{"q", "73519"}}); }
void BM_StatsOverview(benchmark::State& state) { route(state, "/stats/overview", {}); }
void BM_StatsFocus30d(benchmark::State& state) { route(state, "/stats/focus", {{"range", "30d"}}); }
void BM_StatsPlaces(benchmark::State& state) { route(state, "/stats/places", {}); }

BENCHMARK(BM_DiagnosticsBundle)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_Context)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ContextRare)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_StatsOverview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsFocus30d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsPlaces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
