#include "daemon/nudges/scheduler.h"

#include "base/wake_signal.h"

#include "base/exception_text.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "core/llm/llm.h"
#include "daemon/db/pool.h"
#include "daemon/nudges/proactivity.h"

namespace tarnwick::nudges {

namespace asio = boost::asio;

namespace {

const log::Logger& scheduler_log() {
    static const log::Logger l = log::get("tarnwick_d::nudges");
    return l;
}

const log::Logger& proactivity_log() {
    static const log::Logger l = log::get("tarnwick_d::proactivity");
    return l;
}

}  // namespace

Result<generator::Agent> agent_from_config(const config::Config& cfg) {
    if (!cfg.llm_api_key) return fail("no llm_api_key configured", "no_key");
    auto provider = TW_TRY(llm::llm_provider_from_config(*cfg.llm_api_key, cfg));
    auto shared = std::make_shared<llm::LlmProvider>(std::move(provider));
    generator::Agent agent;
    agent.model = cfg.llm_model.empty() ? cfg.llm_background_model : cfg.llm_model;
    agent.complete = [shared, model = agent.model](std::string_view prompt,
                                                   std::uint32_t max_tokens) -> Result<std::string> {
        auto c = TW_TRY(llm::complete(*shared, model, prompt, max_tokens));
        return std::move(c.text);
    };
    return agent;
}

void run_tick(const SchedulerOptions& o, const generator::Agent& agent, bool schedule) {
    const Pipeline& p = o.pipeline;
    if (schedule) schedule_pass(p);
    if (auto r = process_due(p, agent); !r) scheduler_log().warn("nudges: process_due failed: {}", r.error().to_string());
}

asio::awaitable<Result<void>> run_scheduler(SchedulerOptions o) {
    auto made = o.make_agent ? o.make_agent() : Result<generator::Agent>(fail("no llm_api_key configured", "no_key"));
    if (!made) {
        if (made.error().is("no_key"))
            scheduler_log().warn("nudges: no llm_api_key configured, scheduler disabled");
        else
            scheduler_log().warn("nudges: couldn't build agent ({}), scheduler disabled", made.error().to_string());
        // Disabled, not ended: the end of this task stops the daemon.
        co_await idle_until_dropped();
        co_return Result<void>{};
    }
    const generator::Agent agent = std::move(*made);
    // No generator runs yet: rows a crash left claimed are written again
    // (or skipped when their window has passed) instead of being lost.
    {
        db::Db* d = o.pipeline.db.get();
        Result<std::int64_t> released;
        try {
            released = co_await run_blocking(*o.blocking, [d] {
                return d->write([](db::Connection& c) { return release_stale_claims(c); });
            });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            released = fail(exception_text(std::current_exception()));
        }
        if (!released)
            scheduler_log().warn("nudges: could not release rows left claimed: {}", released.error().to_string());
        else if (*released > 0)
            scheduler_log().info("nudges: {} row(s) left claimed by an earlier run go back to pending", *released);
    }
    scheduler_log().info("Nudge scheduler started");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t ticks = 0;
    const SchedulerOptions* opts = &o;  // the frame outlives every job
    const generator::Agent* ag = &agent;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += o.period;
        const bool schedule = ticks % 10 == 0;
        ++ticks;
        if (o.nudges_enabled && !o.nudges_enabled()) continue;
        if (o.onboarding_active && o.onboarding_active()) continue;
        try {
            co_await run_blocking(*o.blocking, [opts, ag, schedule] { run_tick(*opts, *ag, schedule); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            scheduler_log().warn("nudges: process_due failed: {}", exception_text(std::current_exception()));
        }
    }
}

asio::awaitable<Result<void>> run_proactivity(ProactivityOptions o) {
    proactivity_log().info("Proactivity scheduler started");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    const ProactivityOptions* opts = &o;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += o.period;
        Result<void> r;
        try {
            r = co_await run_blocking(*o.blocking, [opts] {
                auto t = opts->clock ? opts->clock->now() : std::chrono::system_clock::now();
                auto now = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
                return proactivity::fire_due_rules(*opts->db, now);
            });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            r = fail(exception_text(std::current_exception()));
        }
        if (!r) proactivity_log().warn("proactivity: scheduled rules failed: {}", r.error().message());
    }
}

}  // namespace tarnwick::nudges
