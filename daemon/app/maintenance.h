// Database maintenance tasks started by the boot: the periodic WAL
// checkpoint and the deferred integrity check. The SQLite work runs on the
// blocking pool; the tasks only wait and report.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>  // this Boost's Asio uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/db/open.h"

namespace tarnwick::shutdown {
class Shutdown;
}

namespace tarnwick::maintenance {

struct Timing {
    std::chrono::steady_clock::duration checkpoint_period = std::chrono::seconds(300);
    // Delays before the integrity check's attempts 1, 2 and 3.
    std::chrono::steady_clock::duration first_check_delay = std::chrono::seconds(20);
    std::chrono::steady_clock::duration later_check_delay = std::chrono::seconds(60);
    // How often the memory release looks at the database's activity.
    std::chrono::steady_clock::duration release_tick = std::chrono::seconds(5);
};

// A passive WAL checkpoint every period, for the life of the daemon.
boost::asio::awaitable<Result<void>> checkpoint_loop(std::shared_ptr<db::Db> db, BlockingPool* blocking,
                                                     Timing timing = {});

// Gives memory back once a spell of database work is over: a tick in which
// the connections were busy less than a twentieth of the time, after one in
// which they were used, releases the memory maps and page caches of the idle
// connections and returns the allocator's free pages to the system. Reads
// leave pages of the file mapped by every connection that touched them (and
// the kernel maps pages around each one read), and the allocator keeps what a
// large request freed; without this the resident size only grows.
boost::asio::awaitable<Result<void>> memory_release_loop(std::shared_ptr<db::Db> db, BlockingPool* blocking,
                                                         Timing timing = {});

// One release: the idle connections' maps and caches, then the allocator.
void release_memory(db::Db& db);

// The memory release's decision, tick by tick, from the pool's busy time
// and the free memory the allocator holds.
class ReleaseGate {
public:
    enum class Release { none, heap, all };
    // Free memory held back by the allocator beyond which it is handed back
    // at the next tick, whatever the pool does: work that never touches the
    // database (a large request body refused) and work that never pauses
    // free memory too, and the idle release alone would never return it.
    static constexpr std::size_t kHeldHeapBytes = 4u << 20;
    // Pages already handed back stay counted as free, so the heap's release
    // is repeated at most every this many ticks.
    static constexpr int kHeapTicks = 6;
    // Database work that never pauses (clients asking all the time) still
    // has the idle connections' caches and maps released after this many
    // ticks: each reader's cache otherwise keeps every page it ever read,
    // up to its size, and the process grows with the store.
    static constexpr int kBusyTicks = 12;

    explicit ReleaseGate(std::chrono::steady_clock::duration tick);
    // `busy_us` is the pool's busy time now, `held_bytes` the allocator's
    // free memory; "all" after a spell of database work that has ended or
    // has gone on for kBusyTicks ticks, else "heap" when the allocator holds
    // kHeldHeapBytes or more and the last release is kHeapTicks ticks old.
    Release tick(std::uint64_t busy_us, std::size_t held_bytes);

private:
    std::uint64_t quiet_us_;
    std::uint64_t seen_ = 0;
    bool pending_ = true;  // the boot's own reads
    int since_release_ = kHeapTicks;
    int busy_ticks_ = 0;  // ticks of database work since its last release
};

// The allocator's free memory (what it has handed back included).
std::size_t held_heap_bytes();
// Hands it back (every arena).
void release_heap();

using IntegrityCheck = std::function<db::DeferredCheckResult()>;

// Up to three attempts of the integrity check the open left for later.
// Damage first calls `restart_to_repair` (the daemon starts again once it
// has stopped, and that start's open repairs the file), then requests the
// orderly shut-down (the same path as Ctrl-C); a shut-down during a delay
// ends the task quietly (the check stays pending for the next start).
// `gave_up` runs when no attempt could run, so that the next boot checks
// synchronously.
boost::asio::awaitable<Result<void>> deferred_integrity_check(IntegrityCheck check, BlockingPool* blocking,
                                                              std::shared_ptr<shutdown::Shutdown> shutdown,
                                                              Timing timing = {},
                                                              std::function<void()> restart_to_repair = {},
                                                              std::function<void()> gave_up = {});

// The storage's part of an orderly stop, in this order: the blocking pool
// closes (a job that has not started never runs, and every task ends at its
// next blocking job), the jobs already running get `drain_budget` to finish,
// `last_writes` run (the boot's own flushes), then the final checkpoint
// closes the database for writing. A job that outlives the budget finds the
// database closed. Returns the number of such jobs.
std::size_t close_storage(BlockingPool* blocking, db::Db& db, std::chrono::milliseconds drain_budget,
                          const std::function<void()>& last_writes = {});

}  // namespace tarnwick::maintenance
