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
};

// A passive WAL checkpoint every period, for the life of the daemon.
boost::asio::awaitable<Result<void>> checkpoint_loop(std::shared_ptr<db::Db> db, BlockingPool* blocking,
                                                     Timing timing = {});

using IntegrityCheck = std::function<db::DeferredCheckResult()>;

// Up to three attempts of the integrity check the open left for later.
// Damage requests shut-down (the same path as Ctrl-C) so that the next boot
// repairs the file; a shut-down during a delay ends the task quietly.
boost::asio::awaitable<Result<void>> deferred_integrity_check(IntegrityCheck check, BlockingPool* blocking,
                                                              std::shared_ptr<shutdown::Shutdown> shutdown,
                                                              Timing timing = {});

// The storage's part of an orderly stop, in this order: the blocking pool
// closes (a job that has not started never runs, and every task ends at its
// next blocking job), the jobs already running get `drain_budget` to finish,
// `last_writes` run (the boot's own flushes), then the final checkpoint
// closes the database for writing. A job that outlives the budget finds the
// database closed. Returns the number of such jobs.
std::size_t close_storage(BlockingPool* blocking, db::Db& db, std::chrono::milliseconds drain_budget,
                          const std::function<void()>& last_writes = {});

}  // namespace tarnwick::maintenance
