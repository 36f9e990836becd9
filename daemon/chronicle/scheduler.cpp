#include "daemon/chronicle/scheduler.h"

#include "base/wake_signal.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "daemon/chronicle/fold.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/regen.h"
#include "daemon/chronicle/wiki_backfill.h"
#include "daemon/db/pool.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Embeds the summaries generated after `since`; the number embedded.
Result<std::size_t> embed_recent(const SchedulerOptions& o, std::int64_t since) {
    auto docs = TW_TRY(o.db->read([&](db::Connection& c) { return db::recent_chronicle_docs(c, since); }));
    std::size_t n = 0;
    for (const auto& d : docs) {
        TW_TRY(o.vector_upsert(d.key, d.text));
        ++n;
    }
    return n;
}

enum class StepEnd { go_on, paused };

// A failed step: the quota pause, the storage pause, or a warning.
StepEnd on_step_error(const SchedulerOptions& o, SchedulerState& st, const Error& e, std::string_view label,
                      std::string_view warning, std::int64_t now_unix) {
    if (llm::is_account_or_quota_error(e)) {
        st.quota_pause_until = pause_for_quota_error(*o.pause, now_unix, o.clock->steady());
        return StepEnd::paused;
    }
    if (is_transient_storage_error(e)) {
        st.storage_pause_until = pause_for_storage_error(label, e, o.clock->steady());
        return StepEnd::paused;
    }
    logs::chronicle().warn("{}{}", warning, e.message());
    return StepEnd::go_on;
}

}  // namespace

Result<std::optional<ChronicleModel>> model_from_settings(const config::Config& cfg) {
    if (!cfg.llm_api_key) return std::optional<ChronicleModel>();
    // The hosted routes need an address; Anthropic has its own default.
    if (cfg.llm_base_url.empty() && cfg.llm_provider != "anthropic") return std::optional<ChronicleModel>();
    auto provider = llm::llm_provider_from_config(*cfg.llm_api_key, cfg);
    if (!provider) return fail(provider.error());
    auto shared = std::make_shared<const llm::LlmProvider>(std::move(*provider));
    ChronicleModel m;
    m.model = cfg.llm_background_model;
    m.complete = [shared, name = m.model](std::string_view prompt, std::uint32_t max_tokens) {
        return llm::complete(*shared, name, prompt, max_tokens);
    };
    return std::optional<ChronicleModel>(std::move(m));
}

asio::awaitable<void> run_tick(const SchedulerOptions& o, const Context& ctx, SchedulerState& st) {
    const std::int64_t now = ctx.now_unix();
    if (o.pause && now < o.pause->get()) co_return;
    const auto mono = o.clock->steady();
    if (st.quota_pause_until) {
        if (mono < *st.quota_pause_until) co_return;
        st.quota_pause_until.reset();
    }
    if (st.storage_pause_until) {
        if (mono < *st.storage_pause_until) co_return;
        st.storage_pause_until.reset();
    }

    // The hour pass for the previous clock hour.
    const std::int64_t hour_t = now - 3600;
    const std::string hour_key = format_hour_key(ctx.zone, hour_t);
    if (!st.last_hour_done || format_hour_key(ctx.zone, *st.last_hour_done) != hour_key) {
        auto r = co_await process_hour(ctx, hour_key);
        if (r) {
            record_hour_done(ctx.zone, st.last_hour_done, st.upkeep.missed_hours, hour_t);
        } else if (llm::is_content_filter_error(r.error())) {
            logs::chronicle().warn("Hour chronicle skipped \u2014 content moderation rejected the prompt hour={}", hour_key);
            record_hour_done(ctx.zone, st.last_hour_done, st.upkeep.missed_hours, hour_t);
        } else if (llm::is_account_or_quota_error(r.error())) {
            st.quota_pause_until = pause_for_quota_error(*o.pause, now, mono);
            co_return;
        } else if (is_transient_storage_error(r.error())) {
            st.storage_pause_until = pause_for_storage_error("hour chronicle", r.error(), mono);
            co_return;
        } else {
            classify_llm_failure("Hour", hour_key, r.error());
        }
    }

    // One unit of catch-up and upkeep.
    auto up = co_await run_upkeep_pass(ctx, st.upkeep, now, o.artefacts);
    if (!up && on_step_error(o, st, up.error(), "chronicle upkeep", "Chronicle upkeep failed: ", now) ==
                   StepEnd::paused)
        co_return;

    if (++st.tick_count % 5 != 0) co_return;

    // Recent summaries into the vector index.
    if (o.vector_present && o.vector_upsert && o.vector_present()) {
        const std::int64_t since = st.embed_since;
        auto job = [&o, since]() { return embed_recent(o, since); };
        Result<std::size_t> n;
        bool task_failed = false;
        try {
            n = co_await run_blocking(*o.blocking, job);
        } catch (const std::exception& e) {
            logs::chronicle().warn("Chronicle embedding task failed: {}", e.what());
            task_failed = true;
        }
        if (!task_failed) {
            if (n) {
                if (*n > 0) logs::chronicle().info("Chronicle summaries embedded for deep search embedded={}", *n);
                st.embed_since = ctx.now_unix() - 60;
            } else {
                logs::chronicle().warn("Chronicle embedding sweep failed: {}", n.error().message());
            }
        }
    }

    // Dirty rows, rolled up again one level at a time.
    {
        auto list_job = [&]() { return ctx.db->scan([](db::Connection& c) { return list_dirty_chronicles(c); }); };
        Result<std::vector<ChronicleEntry>> dirty;
        try {
            dirty = co_await run_blocking(*o.blocking, list_job);
        } catch (const std::exception& e) {
            dirty = fail(std::string("blocking task failed: ") + e.what());
        }
        Result<void> step;
        if (!dirty) step = fail(dirty.error());
        else
            for (const auto& row : *dirty) {
                auto p = parse_period_key(row.level, row.period_key);
                if (!p) continue;
                auto r = co_await rollup_period(ctx, *p);
                if (r) continue;
                if (llm::is_account_or_quota_error(r.error())) {
                    step = fail(r.error());
                    break;
                }
                logs::chronicle().warn("Dirty regeneration failed: {} period={}", r.error().message(), row.period_key);
            }
        if (!step && on_step_error(o, st, step.error(), "dirty chronicle regen",
                                   "Dirty chronicle regeneration failed: ", now) == StepEnd::paused)
            co_return;
    }

    {
        auto r = co_await regenerate_dirty_wiki_pages(ctx);
        if (!r && on_step_error(o, st, r.error(), "dirty wiki regen", "Dirty wiki regeneration failed: ", now) ==
                      StepEnd::paused)
            co_return;
    }

    {
        auto r = co_await fold_chat_turns_into_wiki(ctx);
        if (!r && on_step_error(o, st, r.error(), "chat-turn wiki fold", "Chat-turn wiki fold failed: ", now) ==
                      StepEnd::paused)
            co_return;
    }

    // Stale single-mention pages, once per local day; a failure tries again
    // at the next fifth tick.
    if (const std::string today = day_key(local_date(ctx.zone, now)); today != st.last_prune_day) {
        auto prune = [&]() { return ctx.db->write([&](db::Connection& c) { return prune_stale_wiki_pages(c, now); }); };
        Result<std::int64_t> n;
        bool task_failed = false;
        try {
            n = co_await run_blocking(*o.blocking, prune);
        } catch (const std::exception& e) {
            logs::chronicle().warn("Wiki prune task failed: {}", e.what());
            task_failed = true;
        }
        if (!task_failed) {
            if (!n) {
                logs::chronicle().warn("Wiki prune failed: {}", n.error().message());
            } else {
                if (*n > 0) logs::chronicle().info("Pruned stale single-mention wiki pages pruned={}", *n);
                st.last_prune_day = today;
            }
        }
    }

}

asio::awaitable<Result<void>> run_scheduler(SchedulerOptions o) {
    if (!o.pause) o.pause = std::make_shared<PauseDeadline>();
    std::shared_ptr<const ChronicleModel> model = o.model;
    if (!model) {
        // Wait for a configured model, saying once that chronicles are off;
        // captured activity keeps waiting in the database meanwhile.
        bool said = false;
        std::shared_ptr<const config::Config> cfg = o.config;
        for (;;) {
            if (cfg) {
                auto m = model_from_settings(*cfg);
                if (!m) {
                    logs::chronicle().error("Failed to create LLM client: {}", m.error().message());
                    // Disabled, not ended: the end of this task stops the daemon.
                    co_await idle_until_dropped();
                    co_return Result<void>{};
                }
                if (*m) {
                    model = std::make_shared<const ChronicleModel>(std::move(**m));
                    if (said) logs::chronicle().info("A model is configured now; chronicles start");
                    break;
                }
                if (!said) {
                    if (!cfg->llm_api_key)
                        logs::chronicle().warn("No LLM API key set \u2014 chronicle generation and index building disabled");
                    else
                        logs::chronicle().warn(
                            "Chronicles are off: no language model is configured (set the gateway address or "
                            "byok.toml). Captured activity is kept and summarised once a model is set.");
                    said = true;
                }
            }
            if (!o.reload_settings) {
                co_await idle_until_dropped();
                co_return Result<void>{};
            }
            co_await sleep_for(o.settings_poll);
            auto fresh = o.reload_settings();
            if (fresh) cfg = std::make_shared<const config::Config>(std::move(*fresh));
        }
    }

    Context ctx;
    ctx.db = o.db;
    ctx.blocking = o.blocking;
    ctx.model = model;
    ctx.zone = o.zone;
    ctx.clock = o.clock;
    ctx.tracked_time = o.tracked_time;
    ctx.remove_vector_key = o.vector_remove;
    ctx.hour_graph = o.hour_graph;
    if (!o.artefacts && o.config)
        o.artefacts = memory_artefact_step(ctx, MemoryOptions{o.config->identity_path, o.followups});

    if (auto r = co_await backfill_hours(ctx); !r) logs::chronicle().warn("Chronicle backfill failed: {}", r.error().message());
    if (auto r = co_await backfill_days(ctx); !r)
        logs::chronicle().warn("Chronicle day backfill failed: {}", r.error().message());

    // The wiki over periods chronicled before it existed, beside the loop.
    // (The executor is fetched first: a temporary in the same expression as
    // a co_await does not live through it with this compiler.)
    auto executor = co_await asio::this_coro::executor;
    if (o.config && ctx.wiki) {
        WikiBackfillOptions wb;
        wb.identity_path = o.config->identity_path;
        asio::co_spawn(executor, wiki_backfill(ctx, std::move(wb)), asio::detached);
    }

    asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    SchedulerState st;
    logs::chronicle().info("Chronicle scheduler started");
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // Ticks that fell due during a long tick follow at once.
        next += o.tick_period;
        co_await run_tick(o, ctx, st);
    }
}

}  // namespace tarnwick::chronicle
