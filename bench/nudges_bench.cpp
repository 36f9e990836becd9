// The nudge scheduler's own time for one tick: a database holding 1,000
// pending nudges and 5,000 open loops; the tick runs the schedule pass and
// writes every due row with an in-process model that answers at once, so
// what is measured is the pipeline outside model calls. Also the schedule
// pass alone, and the read of ready nudges. Run by hand: build/bench/nudges_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "daemon/db/db.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/generator.h"
#include "daemon/nudges/scheduler.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr std::int64_t kNow = 1799971200 + 10 * 3600;  // a Friday, 10:00 UTC

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-nudges-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

void must(Result<void> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::abort();
    }
}

// 5,000 open loops with promises and to-dos, 1,000 pending nudges (half of
// them due now, of the kinds the scheduler writes itself), and the user's
// scheduled rules.
void fill(db::Db& db, int due_share_percent) {
    must(db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        auto loop = TW_TRY(c.prepare(
            "INSERT INTO open_loops (loop_id, summary, first_seen_at, last_seen_at, promise_json, todo_id, status) "
            "VALUES (?1, ?2, ?3, ?3, ?4, ?5, 'open')"));
        auto todo = TW_TRY(c.prepare("INSERT INTO todos (text, created_at) VALUES (?1, ?2)"));
        for (int i = 0; i < 5000; ++i) {
            TW_TRY(todo.bind_all(fmt::format("follow up {}", i), kNow - i));
            TW_TRY(todo.run());
            TW_TRY(todo.reset());
            TW_TRY(loop.bind_all(fmt::format("loop-{}", i), fmt::format("send the deck to person {}", i), kNow - i * 60,
                                 fmt::format(R"({{"revision":{}}})", i % 5), std::int64_t{i + 1}));
            TW_TRY(loop.run());
            TW_TRY(loop.reset());
        }
        static const char* kinds[] = {"scheduled_rule", "feature_discovery", "morning_brief", "evening_wrap"};
        auto nudge = TW_TRY(c.prepare(
            "INSERT INTO nudges (nudge_id, kind, dedupe_key, scheduled_for, title, body, status, created_at, meta_json) "
            "VALUES (?1, ?2, ?3, ?4, 'Reminder', 'check the build', 'pending', ?5, ?6)"));
        for (int i = 0; i < 1000; ++i) {
            const bool due = i % 100 < due_share_percent;
            TW_TRY(nudge.bind_all(fmt::format("n-{}", i), kinds[i % 4], fmt::format("bench:{}", i),
                                  due ? kNow - 60 : kNow + 3600 + i, kNow - 120,
                                  fmt::format(R"({{"rule_id":"r{}","schedule_kind":"daily"}})", i)));
            TW_TRY(nudge.run());
            TW_TRY(nudge.reset());
        }
        return tx.commit();
    }));
}

std::shared_ptr<db::Db> open(const fs::path& dir) {
    auto db = db::open_database(dir);
    if (!db) std::abort();
    return *db;
}

nudges::Pipeline pipeline(std::shared_ptr<db::Db> db, std::shared_ptr<const Clock> clock) {
    nudges::Pipeline p;
    p.db = std::move(db);
    p.clock = std::move(clock);
    p.version = "0.1.69";
    auto cfg = config::Config::defaults();
    cfg.morning_brief_enabled = true;
    cfg.evening_wrap_enabled = true;
    p.load_settings = [cfg]() -> Result<config::Config> { return cfg; };
    return p;
}

// A model that answers at once: the message and a supporting verdict.
nudges::generator::Agent instant_model() {
    return {"bench", [](std::string_view, std::uint32_t) -> Result<std::string> {
                return std::string(R"({"send":true,"title":"t","body":"b","supported":true})");
            }};
}

void BM_SchedulerTick_1000Pending_5000Loops(benchmark::State& state) {
    const int due_percent = static_cast<int>(state.range(0));
    std::int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Dir dir;
        auto db = open(dir.p);
        fill(*db, due_percent);
        auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{kNow}});
        nudges::SchedulerOptions o;
        o.pipeline = pipeline(db, clock);
        auto agent = instant_model();
        state.ResumeTiming();
        nudges::run_tick(o, agent, true);
        state.PauseTiming();
        written += db->read([](db::Connection& c) {
            return c.query_int("SELECT COUNT(*) FROM nudges WHERE status IN ('ready', 'skipped')").value_or(0);
        });
        db.reset();
        state.ResumeTiming();
    }
    state.counters["settled_per_tick"] = benchmark::Counter(static_cast<double>(written) / state.iterations());
}
BENCHMARK(BM_SchedulerTick_1000Pending_5000Loops)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SchedulePassAndReadyRead(benchmark::State& state) {
    Dir dir;
    auto db = open(dir.p);
    fill(*db, 0);
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{kNow}});
    auto p = pipeline(db, clock);
    for (auto _ : state) {
        nudges::schedule_pass(p);
        auto ready = db->read([&](db::Connection& c) { return nudges::ready_unseen_nudges(p.services, c, kNow); });
        benchmark::DoNotOptimize(ready);
    }
}
BENCHMARK(BM_SchedulePassAndReadyRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
