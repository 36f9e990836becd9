// The loop consolidation pass: fold near-duplicates, then (outside a model
// pause and within 24 model calls a day) show the model the current loops and
// recent evidence, and hand its reply to the writer. Started on demand by the
// "/loops/run" route. Pulls in Asio: include only where a coroutine awaits it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/loops/apply.h"
#include "daemon/loops/hooks.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::loops {

inline constexpr std::int64_t kDailyModelCalls = 24;
inline constexpr const char* kNotFinished = "Todo generation did not finish; existing tasks were not replaced";
inline constexpr const char* kTimedOut = "Todo generation timed out; existing tasks were not replaced";

struct PassOptions {
    Hooks hooks;
    // Unix seconds until which background model work is paused (0: none).
    std::function<std::int64_t()> pause_until;
    // The settings, read afresh for each pass.
    std::function<Result<config::Config>()> load_config;
    std::function<std::int64_t()> now;  // Unix seconds; the system clock when empty
    std::chrono::milliseconds model_limit{std::chrono::seconds(100)};
};

// Spends one unit of the day's model budget; false when it is used up.
Result<bool> spend_loop_budget(db::Db& db, std::int64_t now);

// The open-loop upkeep after an attention pass (blocking): ageing and
// folding at the options' time, nothing while model work is paused.
Result<void> upkeep(db::Db& db, const PassOptions& options);

// Folding alone (skipped while model work is paused).
boost::asio::awaitable<Result<void>> run_near_duplicate_folding(std::shared_ptr<db::Db> db, BlockingPool& pool,
                                                                std::shared_ptr<const PassOptions> options);

boost::asio::awaitable<Result<void>> run_loop_consolidation(std::shared_ptr<db::Db> db, BlockingPool& pool,
                                                            std::shared_ptr<const PassOptions> options);

}  // namespace tarnwick::loops
