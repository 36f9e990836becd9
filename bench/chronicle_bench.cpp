// Chronicle generation benchmarks, with a model that answers at once so the
// time measured is our own work (prompt assembly, storing, reads):
//   - one hour of 500 snapshots: load, prompt, store (goal: under 5 ms per
//     hour of our own work, small hours; the 500-snapshot hour is reported);
//   - a day rollup over 24 hour rows;
//   - the start-up backfill of seven days (24 hours written, then 7 days);
//   - RSS before and after 1,000 simulated hours (goal: flat).
// Run by hand: build/bench/chronicle_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <date/tz.h>

#include "base/blocking.h"
#include "base/clock.h"
#include "daemon/chronicle/passes.h"
#include "daemon/db/db.h"
#include "daemon/db/pool.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-chronicle-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

constexpr std::int64_t kStart = 1'741'737'600;  // 2025-03-12T00:00:00Z

struct Rig {
    Dir dir;
    std::shared_ptr<db::Db> db;
    BlockingPool pool{2};
    ManualClock clock;
    chronicle::Context ctx;
    Rig() {
        auto r = db::open_database(dir.p);
        if (!r) std::abort();
        db = *r;
        auto m = std::make_shared<chronicle::ChronicleModel>();
        m->model = "instant";
        m->complete = [](std::string_view prompt, std::uint32_t) -> Result<llm::Completion> {
            return llm::Completion{"- summary of " + std::to_string(prompt.size()) + " bytes", 12, {}};
        };
        ctx.db = db;
        ctx.blocking = &pool;
        ctx.model = m;
        ctx.zone = date::locate_zone("UTC");
        ctx.clock = &clock;
        ctx.wiki = false;
    }
    void at(std::int64_t unix_s) { clock.advance(std::chrono::seconds(unix_s) - clock.now().time_since_epoch()); }
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        boost::asio::io_context io;
        auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
        io.run();
        return fut.get();
    }
    void fill_hour(std::int64_t hour_start, int n) {
        db->write([&](db::Connection& c) -> Result<void> {
            db::Transaction tx = TW_TRY(db::Transaction::begin(c));
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots (snapshot_id, content, app, window_title, url, captured_at, last_seen_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"));
            for (int i = 0; i < n; ++i) {
                const std::string id = std::to_string(hour_start) + "-" + std::to_string(i);
                std::string content = "Working on the quarterly plan, section " + std::to_string(i) + ". ";
                while (content.size() < 900) content += "Notes about budgets, owners and dates. ";
                TW_TRY(st.bind_all(id, content, i % 3 ? "Editor" : "Browser", "plan " + std::to_string(i % 7),
                                   "https://example.com/" + std::to_string(i), hour_start + (i * 3600) / n));
                TW_TRY(st.run());
                TW_TRY(st.reset());
            }
            return tx.commit();
        });
    }
};

std::string key_of(std::int64_t t) { return chronicle::format_hour_key(date::locate_zone("UTC"), t); }

void BM_HourOf500Snapshots(benchmark::State& state) {
    Rig rig;
    rig.fill_hour(kStart, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = rig.run(chronicle::process_hour(rig.ctx, key_of(kStart)));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
}
BENCHMARK(BM_HourOf500Snapshots)->Arg(20)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_DayRollupOf24Hours(benchmark::State& state) {
    Rig rig;
    for (int h = 0; h < 24; ++h) rig.fill_hour(kStart + h * 3600, 5);
    for (int h = 0; h < 24; ++h) (void)rig.run(chronicle::process_hour(rig.ctx, key_of(kStart + h * 3600)));
    const auto day = chronicle::Period::day(*chronicle::parse_day_key("2025-03-12"));
    for (auto _ : state) {
        auto r = rig.run(chronicle::rollup_period(rig.ctx, day));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
}
BENCHMARK(BM_DayRollupOf24Hours)->Unit(benchmark::kMillisecond);

void BM_StartUpBackfillOfSevenDays(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        for (int h = 0; h < 7 * 24; h += 1) rig->fill_hour(kStart + h * 3600, 20);
        rig->at(kStart + 7 * 86'400 + 600);
        state.ResumeTiming();
        if (!rig->run(chronicle::backfill_hours(*&rig->ctx))) state.SkipWithError("hours");
        if (!rig->run(chronicle::backfill_days(rig->ctx))) state.SkipWithError("days");
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpBackfillOfSevenDays)->Unit(benchmark::kMillisecond)->Iterations(3);

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 1,000 hours of 20 snapshots each, written one after another.
void BM_RssOver1000Hours(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        for (int h = 0; h < 1000; ++h) rig.fill_hour(kStart + h * 3600, 20);
        long first = 0;
        for (int h = 0; h < 1000; ++h) {
            (void)rig.run(chronicle::process_hour(rig.ctx, key_of(kStart + h * 3600)));
            if (h == 99) first = rss_kb();
        }
        state.counters["rss_kb_after_100"] = double(first);
        state.counters["rss_kb_after_1000"] = double(rss_kb());
    }
}
BENCHMARK(BM_RssOver1000Hours)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
