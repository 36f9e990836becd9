// The nudge heartbeat's planning pass over a long to-do list: 50,000 open
// to-dos (a few hundred of them linked to tracked loops). Reported: the time
// of the obligation listing alone, the whole pass, and what the pass does to
// other writers: the longest single hold of the writer by the pass
// (`pass_writer_hold_max_ms`, the goal is at most 50 ms) and, with a to-do
// insert issued every 2 ms while the pass runs, the longest wait of an
// insert for the writer (`insert_wait_max_ms`) beside the longest time an
// insert itself took inside it (`insert_itself_max_ms`, its own sync).
#include <benchmark/benchmark.h>

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "daemon/app/attention_wiring.h"
#include "daemon/app/work_wiring.h"
#include "daemon/attention/tasks.h"
#include "daemon/db/db.h"
#include "daemon/work/executive.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1797861600;

struct Seeded {
    std::filesystem::path dir;
    std::shared_ptr<db::Db> db;
    explicit Seeded(int todos) {
        dir = std::filesystem::temp_directory_path() / ("tw-heartbeat-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        db = *db::open_database(dir);
        (void)db->write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            auto todo = TW_TRY(c.prepare("INSERT INTO todos(todo_id,text,done,created_at) VALUES(?1,?2,0,?3)"));
            for (int i = 1; i <= todos; ++i) {
                TW_TRY(todo.reset());
                TW_TRY(todo.bind_all(static_cast<std::int64_t>(i), "Follow up on item " + std::to_string(i),
                                     kNow - 86400 * (i % 30)));
                TW_TRY(todo.run());
            }
            auto loop = TW_TRY(c.prepare(
                "INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,source_kind,todo_id) "
                "VALUES(?1,?2,?3,?3,'user',?4)"));
            for (int i = 1; i <= 300; ++i) {
                TW_TRY(loop.reset());
                TW_TRY(loop.bind_all("loop-" + std::to_string(i), "Tracked item " + std::to_string(i),
                                     kNow - 3600 * i, static_cast<std::int64_t>(i * 97)));
                TW_TRY(loop.run());
            }
            return tx.commit();
        });
    }
    ~Seeded() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_ObligationListing(benchmark::State& state) {
    Seeded s(static_cast<int>(state.range(0)));
    const auto services = app::work_services();
    const auto& zone = *date::locate_zone("UTC");
    for (auto _ : state) {
        auto list = s.db->scan(
            [&](db::Connection& c) { return executive::list_obligations(c, services, "", kNow, 100, zone); });
        if (!list) state.SkipWithError(list.error().to_string().c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetLabel(std::to_string(state.range(0)) + " to-dos");
}
BENCHMARK(BM_ObligationListing)->Arg(4000)->Arg(16000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HeartbeatPass(benchmark::State& state) {
    Seeded s(static_cast<int>(state.range(0)));
    const auto plan = app::plan_services();
    const identity::UserIdentity me;
    double pass_hold_ms = 0, wait_ms = 0, insert_ms = 0;
    for (auto _ : state) {
        // Alone: the longest hold of the writer by the pass itself.
        (void)s.db->write([](db::Connection& c) { return c.exec("DELETE FROM nudges"); });
        (void)s.db->take_lane_stats();
        auto r = tasks::plan_meeting_and_checkin_nudges(*s.db, kNow, me, true, plan);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        pass_hold_ms = std::max(pass_hold_ms, s.db->take_lane_stats()[0].hold_max_us / 1000.0);

        // With a to-do insert every 2 ms: how long an insert waits for the
        // writer (its time inside the writer, the insert and its sync, apart).
        (void)s.db->write([](db::Connection& c) { return c.exec("DELETE FROM nudges"); });
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> worst_wait_us{0}, worst_insert_us{0};
        std::thread inserter([&] {
            std::int64_t n = 0;
            while (!done.load()) {
                const auto t0 = Clock::now();
                Clock::time_point t1;
                (void)s.db->write([&](db::Connection& c) {
                    t1 = Clock::now();
                    return c.exec("INSERT INTO todos(text,created_at) VALUES('added during the pass'," +
                                  std::to_string(kNow + ++n) + ")");
                });
                const auto t2 = Clock::now();
                const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
                const auto inside = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count();
                if (waited > worst_wait_us.load()) worst_wait_us = waited;
                if (inside > worst_insert_us.load()) worst_insert_us = inside;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        r = tasks::plan_meeting_and_checkin_nudges(*s.db, kNow, me, true, plan);
        done = true;
        inserter.join();
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        wait_ms = std::max(wait_ms, worst_wait_us.load() / 1000.0);
        insert_ms = std::max(insert_ms, worst_insert_us.load() / 1000.0);
    }
    state.counters["pass_writer_hold_max_ms"] = pass_hold_ms;
    state.counters["insert_wait_max_ms"] = wait_ms;
    state.counters["insert_itself_max_ms"] = insert_ms;
    state.SetLabel(std::to_string(state.range(0)) + " to-dos");
}
BENCHMARK(BM_HeartbeatPass)->Arg(4000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
