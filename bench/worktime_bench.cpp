// Time tracking and work evidence benchmarks: a one-year time report over
// about 50,000 ledger rows with a handful of time rules (goal: under 50 ms).
// Run by hand: build/bench/worktime_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <date/tz.h>

#include "daemon/db/db.h"
#include "daemon/db/timetrack.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-worktime-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

std::shared_ptr<db::Db> must_open(const fs::path& dir) {
    auto db = db::open_database(dir);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
        std::abort();
    }
    return *db;
}

// About 50,000 rows: 8,760 hours, five or six keys per working hour.
void fill_year(db::Db& db, std::int64_t start) {
    const std::vector<std::tuple<const char*, const char*, const char*>> keys = {
        {"Code", "", "tarnwick - main.cpp"}, {"Google Chrome", "github.com", "Pull request 42"},
        {"Slack", "", "general"},           {"Google Chrome", "docs.google.com", "Quarterly plan"},
        {"Terminal", "", "zsh - build"},    {"Google Chrome", "www.youtube.com", "Talk"},
        {"Mail", "", "Inbox"},              {"Google Chrome", "acme.com", "Board"}};
    std::mt19937 rng(7);
    std::vector<timetrack::LedgerRow> rows;
    for (std::int64_t h = 0; h < 8760; ++h)
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (rng() % 100 < 72) {
                auto [app, domain, title] = keys[k];
                rows.push_back({start + h * 3600, app, domain, std::string(title) + " " + std::to_string(h % 5),
                                double(rng() % 600 + 1)});
            }
    db.write([&](db::Connection& c) { return timetrack::flush_ledger(c, rows); });
    db.write([&](db::Connection& c) {
        (void)timetrack::insert_time_rule(c, "Tarnwick", "code", {}, {}, "user", 1);
        (void)timetrack::insert_time_rule(c, "Tarnwick", {}, "github.com", "pull request", "user", 1);
        (void)timetrack::insert_time_rule(c, "Acme", {}, "acme.com", {}, "user", 1);
        (void)timetrack::insert_time_rule(c, "Build", "terminal", {}, "build", "llm", 1);
        return 0;
    });
    std::fprintf(stderr, "ledger rows: %zu\n", rows.size());
}

void BM_TimeReportOneYear(benchmark::State& state) {
    Dir dir;
    auto db = must_open(dir.p);
    const std::int64_t start = 1735689600;  // 2025-01-01
    fill_year(*db, start);
    const auto* zone = date::locate_zone("Europe/Stockholm");
    for (auto _ : state) {
        auto rep = db->read([&](db::Connection& c) {
            return timetrack::categorise_intervals(c, start, start + 365 * 86400, *zone);
        });
        if (!rep) state.SkipWithError(rep.error().to_string().c_str());
        benchmark::DoNotOptimize(rep);
    }
}
BENCHMARK(BM_TimeReportOneYear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
