// The outcome scheduler: once per start the verdict retro-repair, then an
// outcome pass every five minutes on a grid anchored at its start (missed
// ticks run back to back). Pulls in Asio: include only where the task is
// started.
#pragma once

#include <chrono>
#include <memory>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "daemon/outcome/passes.h"

namespace tarnwick::outcome {

inline constexpr std::chrono::seconds kPassPeriod{300};

// Runs for ever; the first pass starts as soon as the repair has finished.
boost::asio::awaitable<void> run_scheduler(std::shared_ptr<db::Db> db, BlockingPool* blocking, EventSink events,
                                           DecaySweep sweep, std::chrono::seconds period = kPassPeriod);

}  // namespace tarnwick::outcome
