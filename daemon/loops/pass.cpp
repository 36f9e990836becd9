#include "daemon/loops/pass.h"

#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/mutex.h"
#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/db_log.h"
#include "daemon/db/meta.h"
#include "daemon/loops/candidates.h"
#include "daemon/loops/reply.h"
#include "daemon/loops/tidy.h"
#include "daemon/server/reply.h"

namespace tarnwick::loops {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tarnwick_d::loops";

std::int64_t current_time(const PassOptions& o) {
    if (o.now) return o.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool paused(const PassOptions& o) { return o.pause_until && current_time(o) < o.pause_until(); }

struct Attempt {
    std::string outcome;
    std::optional<LlmReply> reply;
    std::optional<Error> error;
};

// One model call, classified.
Attempt attempt(const llm::LlmProvider& provider, const std::string& model, const std::string& prompt,
                std::uint32_t max_tokens) {
    Attempt a;
    auto r = llm::complete_streamed(provider, model, prompt, std::string("low"), max_tokens);
    if (!r) {
        const bool cut = r.error().is(llm::kIncompleteResponse) &&
                         r.error().to_string().find("max_output_tokens") != std::string::npos;
        a.outcome = cut ? "output_limit" : "model_error";
        a.error = std::move(r).error();
        return a;
    }
    auto parsed = parse_consolidator_reply(r->text);
    if (!parsed) {
        a.outcome = "invalid_json";
        a.error = std::move(parsed).error();
        return a;
    }
    a.outcome = "success";
    a.reply = std::move(*parsed);
    return a;
}

// The model exchange with both attempts, run on the blocking pool.
Result<LlmReply> exchange(db::Db& db, const PassOptions& o, const llm::LlmProvider& provider, const std::string& model,
                          const std::string& prompt, const std::atomic<bool>& abandoned) {
    static constexpr std::uint32_t budgets[2] = {4000, 8000};
    for (int i = 0; i < 2; ++i) {
        auto a = attempt(provider, model, prompt, budgets[i]);
        if (abandoned.load()) return fail(kTimedOut, std::string(server::kModelUnavailableCode));
        o.hooks.event("task_consolidation_attempt", {{"outcome", a.outcome},
                                                     {"attempt", std::to_string(i + 1)},
                                                     {"max_output_tokens", std::to_string(budgets[i])},
                                                     {"model", model},
                                                     {"reasoning_effort", "low"}});
        if (a.reply) return std::move(*a.reply);
        if (a.outcome == "invalid_json") return std::unexpected(std::move(*a.error));
        if (i == 0 && a.outcome == "output_limit") {
            if (!TW_TRY(spend_loop_budget(db, current_time(o)))) return fail(kNotFinished);
            continue;
        }
        db::logging::emit(db::logging::Level::warn, kTarget, "loop consolidation model call failed",
                          {{"error", a.error ? a.error->to_string() : std::string()}});
        // The model did not answer: not the daemon's failure.
        return fail(kNotFinished, std::string(server::kModelUnavailableCode));
    }
    return fail(kNotFinished, std::string(server::kModelUnavailableCode));
}

// Waits for the exchange at most `limit`; the abandoned call finishes on its
// own and its answer is dropped.
asio::awaitable<Result<LlmReply>> exchange_with_limit(BlockingPool& pool, std::shared_ptr<db::Db> db,
                                                      std::shared_ptr<const PassOptions> o,
                                                      std::shared_ptr<llm::LlmProvider> provider, std::string model,
                                                      std::string prompt) {
    struct Shared {
        Mutex m;
        std::optional<Result<LlmReply>> result GUARDED_BY(m);
        std::atomic<bool> abandoned{false};
    };
    auto shared = std::make_shared<Shared>();
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, o->model_limit);
    auto answer = [shared, timer, ex](Result<LlmReply> r) {
        {
            MutexLock lock(shared->m);
            shared->result.emplace(std::move(r));
        }
        asio::post(ex, [timer] { timer->cancel(); });
    };
    pool.post([answer, shared, db, o, provider, model, prompt] {
        answer(exchange(*db, *o, *provider, model, prompt, shared->abandoned));
    }, [answer] { answer(fail("the daemon is shutting down")); });
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    MutexLock lock(shared->m);
    if (shared->result) co_return std::move(*shared->result);
    shared->abandoned = true;
    co_return fail(kTimedOut, std::string(server::kModelUnavailableCode));
}

}  // namespace

Result<bool> spend_loop_budget(db::Db& db, std::int64_t now) {
    return db.write([now](db::Connection& c) { return db::take_background_budget(c, "loops", now, kDailyModelCalls); });
}

Result<void> upkeep(db::Db& db, const PassOptions& options) {
    if (paused(options)) return {};
    const auto now = current_time(options);
    TW_TRY(db.write([&](db::Connection& c) { return tidy_loops(c, options.hooks, now); }));
    return {};
}

asio::awaitable<Result<void>> run_near_duplicate_folding(std::shared_ptr<db::Db> db, BlockingPool& pool,
                                                         std::shared_ptr<const PassOptions> options) {
    if (paused(*options)) co_return Result<void>{};
    auto job = [db, options]() -> Result<void> { return upkeep(*db, *options); };
    co_return co_await run_blocking(pool, job);
}

asio::awaitable<Result<void>> run_loop_consolidation(std::shared_ptr<db::Db> db, BlockingPool& pool,
                                                     std::shared_ptr<const PassOptions> options) {
    const PassOptions& o = *options;
    if (auto folded = co_await run_near_duplicate_folding(db, pool, options); !folded) co_return folded;
    if (paused(o)) co_return Result<void>{};
    const auto now = current_time(o);
    {
        auto spend = [db, now] { return spend_loop_budget(*db, now); };
        auto granted = co_await run_blocking(pool, spend);
        if (!granted) co_return std::unexpected(std::move(granted).error());
        if (!*granted) co_return Result<void>{};
    }
    auto result = co_await [&]() -> asio::awaitable<Result<ApplyCounts>> {
        auto gather = [db, options, now] {
            return db->read([&](db::Connection& c) { return gather_consolidation_candidates(c, options->hooks, now); });
        };
        auto candidates = co_await run_blocking(pool, gather);
        if (!candidates) co_return std::unexpected(std::move(candidates).error());
        auto cfg = o.load_config ? o.load_config() : config::load_config();
        if (!cfg) co_return std::unexpected(std::move(cfg).error());
        // No model set up is the user's situation, answered as a state of
        // the daemon (409), not as its failure.
        const std::string conflict(server::kStateConflictCode);
        if (!cfg->llm_api_key) co_return fail("no LLM key for loop consolidation", conflict);
        auto provider = llm::llm_provider_from_config(*cfg->llm_api_key, *cfg);
        if (!provider) co_return fail(std::string(kNotFinished) + ": " + provider.error().message(), conflict);
        std::string model = !cfg->llm_model.empty() ? cfg->llm_model : cfg->llm_background_model;
        if (model.empty()) co_return fail(std::string(kNotFinished) + ": no model is set up", conflict);
        std::string prompt = build_consolidation_prompt(*candidates);
        auto shared_provider = std::make_shared<llm::LlmProvider>(std::move(*provider));
        auto reply = co_await exchange_with_limit(pool, db, options, shared_provider, model, prompt);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        auto shared_candidates = std::make_shared<ConsolidationCandidates>(std::move(*candidates));
        auto shared_reply = std::make_shared<LlmReply>(std::move(*reply));
        auto write = [db, options, now, shared_candidates, shared_reply] {
            return db->write([&](db::Connection& c) {
                return apply_consolidation(c, options->hooks, now, *shared_candidates, *shared_reply);
            });
        };
        co_return co_await run_blocking(pool, write);
    }();
    if (!result) {
        o.hooks.event("task_consolidation_result", {{"outcome", "failed"}});
        co_return std::unexpected(std::move(result).error());
    }
    db::logging::emit(db::logging::Level::info, kTarget, "Loop consolidation pass complete",
                      {{"inserted", std::to_string(result->inserted)},
                       {"resolved", std::to_string(result->resolved)},
                       {"aged", std::to_string(result->aged)}});
    o.hooks.event("task_consolidation_result", {{"outcome", "success"}});
    co_return Result<void>{};
}

}  // namespace tarnwick::loops
