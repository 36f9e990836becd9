#include "daemon/style/mining_task.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/exception_text.h"
#include "base/log.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "daemon/style/example_sweep.h"
#include "daemon/style/stated_instruction.h"
#include "daemon/style/stated_sweep.h"
#include "daemon/style/language_sweep.h"
#include "core/llm/llm.h"

namespace tarnwick::style {

namespace asio = boost::asio;

namespace {

const log::Logger& mining_task_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

// The pause before a sweep that has rules to compare, so the boot's own
// work goes first.
constexpr std::chrono::seconds kSweepDelay{30};

asio::awaitable<void> pause_before_sweep() {
    asio::steady_timer wait(co_await asio::this_coro::executor, kSweepDelay);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> example_sweep_step(db::Db* d, BlockingPool* blocking) {
    try {
        const std::int64_t now = std::time(nullptr);
        auto swept = co_await run_blocking(*blocking, [d, now] { return strip_authored_examples(*d, now); });
        if (!swept)
            mining_task_log().warn("style mining: learned-example sweep failed — will retry next boot: {}", swept.error().message());
        else if (*swept)
            mining_task_log().info("style mining: learned-example sweep complete rewritten={}", **swept);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: learned-example sweep threw an exception: {}", exception_text(std::current_exception()));
    }
}

asio::awaitable<void> stated_sweep_step(db::Db* d, const ReflectModels* m, const StatedEvents* ev,
                                        BlockingPool* blocking) {
    Result<SweepGate> gate = SweepGate{};
    try {
        gate = co_await run_blocking(*blocking, [d] { return read_sweep_gate(*d); });
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: sweep marker read threw an exception — sweep skipped this boot: {}",
                      exception_text(std::current_exception()));
        co_return;
    }
    if (!gate) {
        mining_task_log().warn("style mining: sweep marker read failed — sweep skipped this boot: {}", gate.error().message());
        co_return;
    }
    if (gate->marker_present) co_return;
    if (gate->both_tiers_live) co_await pause_before_sweep();
    try {
        auto retired = co_await run_blocking(*blocking, [d, m, ev] { return sweep_learned_against_stated(*d, m->veto, *ev); });
        if (!retired) {
            mining_task_log().warn("style mining: learned-vs-stated sweep failed — will retry next boot: {}",
                          retired.error().message());
            co_return;
        }
        mining_task_log().info("style mining: learned rules contradicting standing instructions retired retired={}", *retired);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: learned-vs-stated sweep failed — will retry next boot: {}",
                      exception_text(std::current_exception()));
        co_return;
    }
    try {
        const std::int64_t now = std::time(nullptr);
        auto marked = co_await run_blocking(*blocking, [d, now] { return write_sweep_marker(*d, kStatedSweepKey, now); });
        if (!marked) mining_task_log().warn("style mining: sweep marker write failed: {}", marked.error().message());
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: sweep marker write threw an exception: {}", exception_text(std::current_exception()));
    }
}

asio::awaitable<void> language_sweep_step(db::Db* d, const ReflectModels* m, BlockingPool* blocking) {
    Result<LanguageGate> gate = LanguageGate{};
    try {
        gate = co_await run_blocking(*blocking, [d] { return read_language_sweep_gate(*d); });
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: language sweep marker read threw an exception — skipped this boot: {}",
                      exception_text(std::current_exception()));
        co_return;
    }
    if (!gate) {
        mining_task_log().warn("style mining: language sweep marker read failed — skipped this boot: {}", gate.error().message());
        co_return;
    }
    if (gate->marker_set) co_return;
    if (gate->has_rules) co_await pause_before_sweep();
    try {
        auto changed = co_await run_blocking(*blocking, [d, m] { return clean_language_rules(*d, m->veto); });
        if (!changed) {
            mining_task_log().warn("style mining: language cleanup failed — will retry next boot: {}",
                          llm::error_chain_text(changed.error()));
            co_return;
        }
        mining_task_log().info("style mining: language cleanup of stored rules complete changed={}", *changed);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: language cleanup failed — will retry next boot: {}",
                      exception_text(std::current_exception()));
        co_return;
    }
    try {
        const std::int64_t now = std::time(nullptr);
        auto marked = co_await run_blocking(*blocking, [d, now] { return write_sweep_marker(*d, kLanguageSweepKey, now); });
        if (!marked) mining_task_log().warn("style mining: language sweep marker write failed: {}", marked.error().message());
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        mining_task_log().warn("style mining: language sweep marker write threw an exception: {}", exception_text(std::current_exception()));
    }
}

// The one-time sweeps over stored rules, each guarded by its own marker;
// whatever their outcome, the scheduler goes on.
asio::awaitable<void> run_boot_sweeps(std::shared_ptr<db::Db> db, std::shared_ptr<const ReflectModels> models,
                                      StatedEvents events, BlockingPool* blocking) {
    co_await example_sweep_step(db.get(), blocking);
    co_await stated_sweep_step(db.get(), models.get(), &events, blocking);
    co_await language_sweep_step(db.get(), models.get(), blocking);
}

}  // namespace

std::int64_t reflection_backoff_secs(std::uint32_t previous_deferrals) {
    return std::min<std::int64_t>(60LL << std::min<std::uint32_t>(previous_deferrals, 4), 900);
}

std::int64_t style_mining_pass(db::Db& db, const ReflectModels& models, const StatedEvents& events, std::int64_t now,
                               std::uint32_t& deferrals) {
    auto pairs = extract_edit_pairs(db, now);
    if (!pairs) {
        mining_task_log().warn("style mining: extraction pass failed: {}", pairs.error().message());
        return 0;
    }
    if (pairs->empty()) return 0;
    mining_task_log().info("style mining: extracted edit pairs pairs={}", pairs->size());

    if (auto minted = update_recurring_edit_ledger(db, *pairs, now); !minted) {
        mining_task_log().warn("style mining: recurring-edit ledger failed: {}", minted.error().message());
    } else {
        for (const auto& [surface, rules] : *minted) merge_recurring_rules(db, rules, surface, models.veto, events, now);
    }

    std::map<std::string, std::vector<EditPair>> by_surface;
    for (auto& p : *pairs) by_surface[p.surface].push_back(std::move(p));
    for (const auto& [surface, group] : by_surface) {
        const PairOutcome outcome = reflect_surface(db, surface, group, models, events);
        if (outcome == PairOutcome::Deferred) {
            const std::int64_t delay = reflection_backoff_secs(deferrals++);
            mining_task_log().warn("style mining: reflection backing off secs={}", delay);
            return delay;
        }
        deferrals = 0;
        std::vector<std::int64_t> ids;
        for (const auto& p : group) ids.push_back(p.output_id);
        if (auto ack = acknowledge_pairs(db, ids, outcome, now); !ack)
            mining_task_log().warn("style mining: queue ack failed: {} surface={}", ack.error().message(), surface);
    }
    return 0;
}

asio::awaitable<void> run_style_mining_scheduler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                                 std::shared_ptr<MiningWake> wake, StatedEvents events,
                                                 BlockingPool* blocking, std::chrono::seconds period) {
    if (!cfg || !cfg->llm_api_key) {
        mining_task_log().info("style mining: no LLM API key configured — scheduler disabled");
        co_return;
    }
    auto provider = llm::llm_provider_from_config(*cfg->llm_api_key, *cfg);
    if (!provider) {
        mining_task_log().warn("style mining: could not create LLM client: {}", provider.error().message());
        co_return;
    }
    auto [model, fallback] = classifier_models(cfg->llm_provider, cfg->llm_background_model, cfg->llm_model);
    auto models = std::make_shared<const ReflectModels>(
        ReflectModels{VetoModel{&*provider, model, fallback}, cfg->llm_background_model});
    co_await run_boot_sweeps(db, models, events, blocking);
    mining_task_log().info("Style-mining scheduler started");

    std::int64_t parked_until = 0;
    std::uint32_t deferrals = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        bool woke = wake && wake->take();
        while (!woke && std::chrono::steady_clock::now() < next_tick) {
            if (wake) {
                woke = co_await wake->signal().sleep_until(next_tick);
            } else {
                timer.expires_at(next_tick);
                boost::system::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        // Ticks keep a fixed schedule: after a long pass the missed ones
        // follow back to back until it has caught up.
        if (std::chrono::steady_clock::now() >= next_tick) next_tick += period;
        const std::int64_t now = std::time(nullptr);
        if (now < parked_until) {
            mining_task_log().debug("style mining: reflection parked by transient-failure backoff until={}", parked_until);
            continue;
        }
        try {
            const ReflectModels* m = models.get();
            db::Db* d = db.get();
            const StatedEvents* ev = &events;
            std::uint32_t* def = &deferrals;
            const std::int64_t park =
                co_await run_blocking(*blocking, [d, m, ev, now, def] { return style_mining_pass(*d, *m, *ev, now, *def); });
            if (park > 0) parked_until = std::time(nullptr) + park;
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            mining_task_log().warn("style mining: pass threw an exception: {}", exception_text(std::current_exception()));
        }
    }
}

}  // namespace tarnwick::style
