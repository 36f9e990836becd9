// The style-mining task: every 30 s on a fixed schedule, and at once when
// send detection has paired new sends, one pass turns unmined corrections
// into learned rules (edit pairs, the recurring-edit ledger, reflection per
// surface, acknowledgement). A deferred reflection parks the passes for 60 s
// doubling to 900 s. Off without a model key. Pulls in Asio: include only
// where started.
#pragma once

#include "base/wake_signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "daemon/style/reflect.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::style {

// The one wake-up of the task; raising it several times before the task
// looks still gives one pass.
class MiningWake {
public:
    void raise() { signal_.raise(); }
    bool take() { return signal_.take(); }
    // The task sleeps on it between passes.
    WakeSignal& signal() { return signal_; }

private:
    WakeSignal signal_;
};

// 60 s doubling per consecutive deferral, at most 900 s.
std::int64_t reflection_backoff_secs(std::uint32_t previous_deferrals);

// One pass at `now`; returns the seconds to park when a reflection was
// deferred (0 otherwise). `deferrals` counts consecutive deferrals.
std::int64_t style_mining_pass(db::Db& db, const ReflectModels& models, const StatedEvents& events, std::int64_t now,
                               std::uint32_t& deferrals);

inline constexpr std::chrono::seconds kMiningPeriod{30};

boost::asio::awaitable<void> run_style_mining_scheduler(std::shared_ptr<db::Db> db,
                                                        std::shared_ptr<const config::Config> cfg,
                                                        std::shared_ptr<MiningWake> wake, StatedEvents events,
                                                        BlockingPool* blocking,
                                                        std::chrono::seconds period = kMiningPeriod);

}  // namespace tarnwick::style
