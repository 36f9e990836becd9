#include "daemon/app/maintenance.h"

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/shutdown.h"
#include "testing/eventually.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace tarnwick::maintenance {
namespace {

using Outcome = db::DeferredCheckOutcome;

TEST(ReleaseGate, ReleasesAfterEachSpellOfWorkAndWheneverMuchIsHeld) {
    // Busy time (µs) and the allocator's free memory read at each 5 s tick,
    // and what that tick releases: the boot's own work is released at the
    // first quiet tick; a tick busier than a twentieth of it waits; a tick
    // with no new work releases nothing more of the database's. The heap
    // alone is handed back whenever it holds 4 MiB or more free, busy or
    // not, database work or none; database work that never pauses is
    // released every twelfth tick.
    using R = ReleaseGate::Release;
    constexpr std::size_t kLittle = 1u << 20, kMuch = 24u << 20;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::size_t>> ticks;
        std::vector<R> released;
    };
    const Case cases[] = {
        {"quiet boot", {{0, 0}, {0, 0}, {0, 0}}, {R::all, R::none, R::none}},
        {"small boot work", {{1000, 0}, {1000, 0}}, {R::all, R::none}},
        {"a burst, then quiet",
         {{0, 0}, {2'000'000, 0}, {4'000'000, 0}, {4'000'000, 0}, {4'000'000, 0}},
         {R::all, R::none, R::none, R::all, R::none}},
        {"light work each tick", {{0, 0}, {10'000, 0}, {20'000, 0}, {20'000, 0}}, {R::all, R::all, R::all, R::none}},
        {"exactly a twentieth", {{250'000, 0}, {500'001, 0}}, {R::all, R::none}},
        // Large request bodies refused before any database work: the
        // memory they took is handed back although the pool did nothing, at
        // most every sixth tick.
        {"memory freed without database work",
         {{0, 0}, {0, kMuch}, {0, kMuch}, {0, kMuch}, {0, kMuch}, {0, kMuch}, {0, kMuch}, {0, kMuch}, {0, kLittle}},
         {R::all, R::none, R::none, R::none, R::none, R::none, R::heap, R::none, R::none}},
        {"much held since the start", {{0, kMuch}}, {R::all}},
        // Work that never pauses: the database's part waits, the heap's not.
        {"work without a pause",
         {{0, 0}, {1'000'000, kMuch}, {2'000'000, kMuch}, {3'000'000, kMuch}, {4'000'000, kMuch},
          {5'000'000, kMuch}, {6'000'000, kMuch}, {7'000'000, kMuch}, {7'000'000, kMuch}},
         {R::all, R::none, R::none, R::none, R::none, R::none, R::heap, R::none, R::all}},
        // Database work that goes on for a minute without a pause: the
        // idle connections are released all the same, and again a minute
        // later.
        {"database work without a pause for a minute",
         [] {
             std::vector<std::pair<std::uint64_t, std::size_t>> t{{0, 0}};
             for (std::uint64_t i = 1; i <= 24; ++i) t.push_back({i * 1'000'000, 0});
             return t;
         }(),
         [] {
             std::vector<R> r{R::all};
             for (int i = 1; i <= 24; ++i) r.push_back(i % ReleaseGate::kBusyTicks == 0 ? R::all : R::none);
             return r;
         }()},
        {"just under the mark",
         {{0, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, ReleaseGate::kHeldHeapBytes - 1}},
         {R::all, R::none, R::none, R::none, R::none, R::none, R::none}},
    };
    for (const auto& k : cases) {
        ReleaseGate gate(5s);
        std::vector<R> got;
        for (auto [b, held] : k.ticks) got.push_back(gate.tick(b, held));
        EXPECT_EQ(got, k.released) << k.name;
    }
}

TEST(DeferredIntegrityCheck, AttemptsAndOutcomes) {
    struct Case {
        std::vector<Outcome> replies;
        bool shutdown_first;
        int expected_calls;
        bool expect_shutdown;
        bool expect_gave_up;
    };
    const Case cases[] = {
        {{Outcome::passed}, false, 1, false, false},
        {{Outcome::could_not_run, Outcome::passed}, false, 2, false, false},
        // Three inconclusive runs exhaust the budget and say so (the next
        // boot checks synchronously); the daemon keeps going.
        {{Outcome::could_not_run, Outcome::could_not_run, Outcome::could_not_run, Outcome::passed}, false, 3, false,
         true},
        // Damage stops the daemon through the ordinary shut-down signal and
        // asks for a start that repairs the file.
        {{Outcome::could_not_run, Outcome::failed}, false, 2, true, false},
        // A shut-down before the first delay ends: no check at all, and the
        // check is not given up (it stays pending for the next start).
        {{Outcome::passed}, true, 0, true, false},
    };
    Timing quick{1h, 1ms, 1ms};
    for (const auto& c : cases) {
        asio::io_context io;
        BlockingPool pool(1);
        auto shutdown = shutdown::Shutdown::create();
        if (c.shutdown_first) shutdown->request();
        int calls = 0;
        auto check = [&] {
            return db::DeferredCheckResult{c.replies.at(static_cast<size_t>(calls++)), "busy"};
        };
        bool done = false, restart = false, gave_up = false;
        asio::co_spawn(io,
                       deferred_integrity_check(check, &pool, shutdown, quick, [&] { restart = true; },
                                                [&] { gave_up = true; }),
                       [&](std::exception_ptr ep, Result<void> r) {
                           EXPECT_FALSE(ep);
                           EXPECT_TRUE(r);
                           done = true;
                       });
        io.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(calls, c.expected_calls);
        EXPECT_EQ(shutdown->requested(), c.expect_shutdown);
        // Only damage asks for the start that repairs.
        EXPECT_EQ(restart, c.expect_shutdown && !c.shutdown_first);
        EXPECT_EQ(gave_up, c.expect_gave_up);
    }
}

// The stop's view of one database: the rows its jobs wrote, and whether
// the clean-shutdown marker records the length the file has now.
struct StopBench {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;

    StopBench() {
        auto opened = db::open_database(dir.path());
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
        db = *opened;
        db->write([](db::Connection& c) { return c.exec("CREATE TABLE stop_log(who TEXT)"); }).value();
    }
    // A job's write; false when the database refused it.
    bool note(const std::string& who) {
        try {
            // Fixed names of this test only, so plain SQL text is safe.
            db->write([&](db::Connection& c) { return c.exec("INSERT INTO stop_log(who) VALUES ('" + who + "')"); })
                .value();
            return true;
        } catch (const db::Db::WritesClosed&) {
            return false;
        }
    }
    std::vector<std::string> rows() {
        return db->read([](db::Connection& c) { return db::testing::strings(c, "SELECT who FROM stop_log ORDER BY rowid"); });
    }
    std::string marker() {
        std::ifstream in(dir.path() / ".db-clean");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string file_length() { return std::to_string(std::filesystem::file_size(db->path())); }
};

// One job holds the pool's only thread; another is queued behind it (posted,
// or awaited by a task); the stop closes the pool while the first runs.
TEST(CloseStorage, AJobQueuedDuringTheStopNeverRunsAndNothingIsWrittenAfterTheCheckpoint) {
    struct Case {
        const char* name;
        bool awaited;            // the queued job is awaited by a task coroutine
        bool outlives_budget;    // the running job is held until the stop is over
    };
    const Case cases[] = {
        {"posted job queued, running job within the budget", false, false},
        {"awaited job queued, running job within the budget", true, false},
        {"awaited job queued, running job outlives the budget", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopBench bench;
        BlockingPool pool(1);
        std::promise<void> started, release;
        auto go = release.get_future().share();
        std::atomic<bool> running_wrote{false}, running_refused{false}, queued_ran{false};
        pool.post([&] {
            started.set_value();
            go.wait();
            (bench.note("running") ? running_wrote : running_refused) = true;
        });
        started.get_future().wait();

        asio::io_context io;
        bool task_refused = false;
        auto queued = [&] {
            queued_ran = true;
            bench.note("queued");
        };
        if (c.awaited) {
            auto task = [&]() -> asio::awaitable<void> {
                try {
                    co_await run_blocking(pool, queued);
                } catch (const BlockingPool::Closed&) {
                    task_refused = true;
                }
            };
            asio::co_spawn(io, task(), asio::detached);
            io.poll();  // the task runs up to its blocking job, which is queued now
        } else {
            pool.post(queued);
        }

        std::size_t left = 99;
        std::thread stopper([&] {
            left = close_storage(&pool, *bench.db, c.outlives_budget ? 1ms : 60s, [&] { bench.note("last"); });
        });
        if (c.outlives_budget) {
            stopper.join();
            release.set_value();
        } else {
            ASSERT_TRUE(::tarnwick::testing::eventually([&] { return pool.closed(); }));
            release.set_value();
            stopper.join();
        }
        if (c.outlives_budget) pool.join();
        io.run();

        EXPECT_FALSE(queued_ran);
        EXPECT_EQ(task_refused, c.awaited);
        EXPECT_EQ(left, c.outlives_budget ? 1u : 0u);
        // A job that ran past the stop found the database closed.
        EXPECT_EQ(running_refused.load(), c.outlives_budget);
        const std::vector<std::string> want =
            c.outlives_budget ? std::vector<std::string>{"last"} : std::vector<std::string>{"running", "last"};
        EXPECT_EQ(bench.rows(), want);
        EXPECT_NE(bench.marker().find("main_len=" + bench.file_length() + "\n"), std::string::npos) << bench.marker();
        EXPECT_FALSE(bench.note("after the stop"));
        EXPECT_THROW((void)bench.db->lock_writer(), db::Db::WritesClosed);
    }
}

}  // namespace
}  // namespace tarnwick::maintenance
