// The two long-lived tasks of the nudge pipeline: the nudge scheduler (every
// tenth tick the schedule pass, every tick the due rows written and settled) and the proactivity task that queues the user's
// scheduled rules. They meet only in the `nudges` table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/nudges/generator.h"

namespace tarnwick::nudges {

// The agent every generated nudge uses: the settings' chat model (else the
// background model) on the provider the settings choose. Fails when no model
// key is configured or the provider cannot be built.
Result<generator::Agent> agent_from_config(const config::Config& cfg);

struct SchedulerOptions {
    Pipeline pipeline;
    BlockingPool* blocking = nullptr;
    // Read once per tick; work waits while nudges are off or onboarding runs.
    std::function<bool()> nudges_enabled;
    std::function<bool()> onboarding_active;
    std::function<Result<generator::Agent>()> make_agent;
    std::chrono::milliseconds period{30000};
};

// What one tick does (blocking): the schedule pass when asked, then the due
// rows.
void run_tick(const SchedulerOptions& o, const generator::Agent& agent, bool schedule);

boost::asio::awaitable<Result<void>> run_scheduler(SchedulerOptions o);

struct ProactivityOptions {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<const Clock> clock;
    BlockingPool* blocking = nullptr;
    std::chrono::milliseconds period{30000};
};
boost::asio::awaitable<Result<void>> run_proactivity(ProactivityOptions o);

}  // namespace tarnwick::nudges
