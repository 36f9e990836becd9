#include "daemon/style/stated_task.h"

#include <ctime>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "core/text/rule_candidate.h"
#include "daemon/style/stated_hygiene.h"

namespace tarnwick::style {

namespace asio = boost::asio;

namespace {

const log::Logger& stated_task_log() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

}  // namespace

void StatedService::start(std::shared_ptr<StatedRuntime> rt, ClassifierSettings cs, BlockingPool* pool) {
    std::vector<Offer> held;
    {
        MutexLock lock(lock_);
        rt_ = rt;
        cs_ = cs;
        pool_ = pool;
        held.swap(held_);
    }
    for (auto& o : held) dispatch(pool, rt, cs, std::move(o));
}

void StatedService::dispatch(BlockingPool* pool, std::shared_ptr<StatedRuntime> rt, ClassifierSettings cs,
                             Offer offer) {
    pool->post([rt = std::move(rt), cs = std::move(cs), o = std::move(offer)] {
        try {
            classify_offered_instruction(*rt, cs, o.app, o.domain, o.instruction);
        } catch (...) {
            stated_task_log().warn("stated rules: instruction classification threw an exception: {}",
                          exception_text(std::current_exception()));
        }
    });
}

std::shared_ptr<StatedRuntime> StatedService::runtime() {
    MutexLock lock(lock_);
    return rt_;
}

std::optional<ClassifierSettings> StatedService::settings() {
    MutexLock lock(lock_);
    return cs_;
}

void StatedService::offer(const std::string& app, const std::string& domain, const std::string& instruction) {
    const std::string_view trimmed = text::trim_ws(instruction);
    if (trimmed.empty() || !text::is_rule_candidate(trimmed)) return;
    std::shared_ptr<StatedRuntime> rt;
    std::optional<ClassifierSettings> cs;
    BlockingPool* pool = nullptr;
    {
        MutexLock lock(lock_);
        if (!rt_ || !cs_ || !pool_) {
            // The task has no model client yet: keep the instruction for it.
            if (held_.size() >= kHeldOffers) {
                stated_task_log().warn("stated rules: too many instructions before the task was ready — oldest dropped held={}",
                              held_.size());
                held_.erase(held_.begin());
            }
            held_.push_back({app, domain, instruction});
            return;
        }
        rt = rt_;
        cs = cs_;
        pool = pool_;
    }
    dispatch(pool, std::move(rt), std::move(*cs), {app, domain, instruction});
}

StatedCycle::Steps StatedCycle::on_wake(TimePoint now, bool by_signal) {
    Steps s;
    s.asides = !by_signal && now >= next_tick_;
    if (s.asides) next_tick_ = now + period_;
    s.sweep = sweep_pending_;
    sweep_pending_ = false;
    return s;
}

asio::awaitable<void> run_stated_rules_task(std::shared_ptr<StatedService> service, std::shared_ptr<db::Db> db,
                                            std::shared_ptr<const config::Config> cfg, StatedEvents events,
                                            ObservedFields fields, BlockingPool* blocking,
                                            std::chrono::seconds period) {
    if (!cfg || !cfg->llm_api_key) {
        stated_task_log().info("stated rules: no LLM API key — scheduler disabled");
        co_return;
    }
    auto provider = llm::llm_provider_from_config(*cfg->llm_api_key, *cfg);
    if (!provider) {
        stated_task_log().warn("stated rules: could not create LLM client: {}", provider.error().message());
        co_return;
    }
    auto rt = std::make_shared<StatedRuntime>();
    rt->db = db;
    rt->events = std::move(events);
    auto [model, fallback] = classifier_models(cfg->llm_provider, cfg->llm_background_model, cfg->llm_model);
    auto cs = std::make_shared<const ClassifierSettings>(ClassifierSettings{*provider, model, fallback});
    service->start(rt, *cs, blocking);
    stated_task_log().info("stated rules: scheduler started model={} fallback={}", model, fallback);

    StatedRuntime* r = rt.get();
    const ClassifierSettings* c = cs.get();
    StatedCycle cycle(std::chrono::steady_clock::now(), period);
    for (;;) {
        bool woke = service->take_wake();
        while (!woke && std::chrono::steady_clock::now() < cycle.next_tick())
            woke = co_await service->wake_signal().sleep_until(cycle.next_tick());
        const auto steps = cycle.on_wake(std::chrono::steady_clock::now(), woke);
        const std::int64_t now = std::time(nullptr);
        try {
            const bool again =
                co_await run_blocking(*blocking, [r, c, now] { return instruction_queue_pass(*r, *c, now); });
            if (again) service->wake();
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            stated_task_log().warn("stated rules: instruction queue read threw an exception: {}", exception_text(std::current_exception()));
        }
        if (steps.sweep) {
            try {
                co_await run_blocking(*blocking, [r, c] { run_boot_hygiene_sweep(*r, *c); });
            } catch (...) {
                rethrow_if_closed(std::current_exception());
                stated_task_log().warn("stated rules: hygiene sweep failed \xE2\x80\x94 will retry next boot: {}",
                              exception_text(std::current_exception()));
            }
        }
        if (steps.asides && fields) {
            try {
                const ObservedFields* f = &fields;
                co_await run_blocking(*blocking, [r, c, f, now] { scan_typed_asides(*r, *c, (*f)(now)); });
            } catch (...) {
                rethrow_if_closed(std::current_exception());
                stated_task_log().warn("stated rules: typed-aside scan threw an exception: {}", exception_text(std::current_exception()));
            }
        }
    }
}

}  // namespace tarnwick::style
