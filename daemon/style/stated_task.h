// The stated-rules task: every 120 s, and at once when woken (an edit-mode
// rewrite was recorded, template feedback arrived, or the last pass was
// full), it runs the instruction queue pass; after its first pass of a
// run, the once-per-database hygiene sweep of the stored rules; on the
// timed passes only, the scan for asides typed to the assistant in compose
// fields. Instructions handed over by the record-output route are
// classified at once on the blocking pool. Off without a model key. Pulls
// in Asio: include only where started.
#pragma once

#include "base/mutex.h"
#include "base/wake_signal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "daemon/style/stated_asides.h"
#include "daemon/style/stated_instruction.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::style {

inline constexpr std::chrono::seconds kStatedPeriod{120};

// Everything the task and the record-output route share; made once by the
// wiring, started by the task.
class StatedService {
public:
    // Raises the wake-up; at most one is kept pending.
    void wake() { wake_.raise(); }
    bool take_wake() { return wake_.take(); }
    // The task sleeps on it between passes.
    WakeSignal& wake_signal() { return wake_; }

    // Ready once `start` succeeded: the runtime and the classifier settings.
    // Instructions offered before are classified now.
    void start(std::shared_ptr<StatedRuntime> rt, ClassifierSettings cs, BlockingPool* pool);
    // Offers one instruction (app, domain, text): dropped unless it has the
    // shape of an instruction; else classified on the blocking pool, or
    // kept until `start` when the task is not ready yet (an instruction of a
    // short output or of `edit_instructions` exists nowhere else).
    void offer(const std::string& app, const std::string& domain, const std::string& instruction);

    // Offers kept at most before the task is ready; older ones give way.
    static constexpr std::size_t kHeldOffers = 64;

    std::shared_ptr<StatedRuntime> runtime();
    std::optional<ClassifierSettings> settings();

private:
    struct Offer {
        std::string app, domain, instruction;
    };
    static void dispatch(BlockingPool* pool, std::shared_ptr<StatedRuntime> rt, ClassifierSettings cs, Offer offer);

    WakeSignal wake_;
    Mutex lock_;
    std::vector<Offer> held_ GUARDED_BY(lock_);
    std::shared_ptr<StatedRuntime> rt_ GUARDED_BY(lock_);
    std::optional<ClassifierSettings> cs_ GUARDED_BY(lock_);
    BlockingPool* pool_ GUARDED_BY(lock_) = nullptr;
};

// What one wake of the task runs, decided from when it woke: the queue pass
// always; the hygiene sweep once, after the first pass of the run; the
// typed-aside scan only when the timer woke it. A late tick is not made up:
// the next one is due a full period after it.
class StatedCycle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    StatedCycle(TimePoint start, std::chrono::seconds period) : next_tick_(start), period_(period) {}
    struct Steps {
        bool sweep = false;
        bool asides = false;
    };
    // When the timer is due next (the first tick at once).
    TimePoint next_tick() const { return next_tick_; }
    // One wake: by the wake-up signal (no aside scan; a tick already due
    // stays due, so the next wait returns at once) or by the timer.
    Steps on_wake(TimePoint now, bool by_signal);

private:
    TimePoint next_tick_;
    std::chrono::seconds period_;
    bool sweep_pending_ = true;
};

// Runs for ever once started; ends at once without a model key or client.
boost::asio::awaitable<void> run_stated_rules_task(std::shared_ptr<StatedService> service,
                                                   std::shared_ptr<db::Db> db,
                                                   std::shared_ptr<const config::Config> cfg, StatedEvents events,
                                                   ObservedFields fields, BlockingPool* blocking,
                                                   std::chrono::seconds period = kStatedPeriod);

}  // namespace tarnwick::style
