#include "daemon/app/boot_tasks.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/settings/config.h"
#include "core/llm/provider.h"
#include "daemon/app/maintenance.h"
#include "daemon/app/model_watch.h"
#include "daemon/app/nudge_wiring.h"
#include "daemon/app/version.h"
#include "daemon/app/attention_wiring.h"
#include "daemon/app/loop_wiring.h"
#include "daemon/loops/pass.h"
#include "daemon/loops/promises.h"
#include "daemon/attention/report.h"
#include "daemon/attention/task.h"
#include "daemon/promises/owner_from_text.h"
#include "daemon/promises/review.h"
#include "daemon/promises/tracking.h"
#include "daemon/search/hybrid.h"
#include "daemon/chat/distill.h"
#include "daemon/style/chat_facts.h"
#include "daemon/app/work_wiring.h"
#include "daemon/work/executive.h"
#include "daemon/work/work_patterns.h"
#include "daemon/chat/fold.h"
#include "daemon/calendar/source_app.h"
#include "daemon/calendar/sync.h"
#include "daemon/capture/clipboard.h"
#include "daemon/capture/interaction_task.h"
#include "daemon/capture/loop.h"
#include "daemon/capture/routes.h"
#include "daemon/capture/windows.h"
#include "daemon/chronicle/scheduler.h"
#include "daemon/app/chronicle_wiring.h"
#include "daemon/kg/relations.h"
#include "daemon/db/open.h"
#include "daemon/nudges/scheduler.h"
#include "daemon/app/onboarding_wiring.h"
#include "daemon/outcome/scheduler.h"
#include "daemon/app/learn_wiring.h"
#include "daemon/app/shared.h"
#include "daemon/capture/live.h"
#include "daemon/app/identity_state.h"
#include "daemon/send/scheduler.h"
#include "daemon/feedback/actions.h"
#include "daemon/feedback/outbox.h"
#include "daemon/feedback/uploader.h"
#include "daemon/body/pipeline.h"
#include "daemon/privacy/blacklist_cleanup.h"
#include "daemon/privacy/jobs.h"
#include "daemon/registration/boot_task.h"
#include "daemon/runtime/state.h"
#include "daemon/search/boot.h"
#include "daemon/loops/settings.h"
#include "daemon/search/dates.h"
#include "daemon/search/handle.h"
#include "daemon/search/jobs.h"
#include "daemon/search/vector.h"
#include "daemon/style/dormancy.h"
#include "daemon/style/stated_task.h"
#include "daemon/style/mining_task.h"
#include "daemon/style/comm_style_task.h"
#include "daemon/body/reply_length.h"
#include "daemon/app/boot_jobs.h"
#include "core/settings/identity.h"
#include "daemon/app/diagnostics_wiring.h"
#include "daemon/app/telemetry.h"
#include "base/log.h"
#include "daemon/runtime/shutdown.h"
#include "platform/platform.h"

namespace tarnwick::boot {

namespace {

// Runs a task that never ends on its own.
boost::asio::awaitable<Result<void>> run_endless(boost::asio::awaitable<void> body) {
    co_await std::move(body);
    co_return Result<void>{};
}

// The capture loop over the desktop services; the live foreground route
// reads the same desktop. Plain functions, not coroutines: the task bodies
// are built in ordinary statements, so none of their lambdas or contexts is a
// temporary inside a co_await expression (g++ 12 destroys a temporary of
// aggregate type created there twice).
boost::asio::awaitable<Result<void>> run_capture(TaskContext ctx) {
    auto source = std::make_shared<capture::PlatformSource>(*ctx.services, ctx.shared->capture->walk_warnings,
                                                            [state = ctx.state] { return state ? state->redactor() : nullptr; });
    ctx.shared->capture->set_reader([source] { return source->read_frame(); });
    capture::LoopDeps deps;
    deps.live = ctx.shared->capture;
    // The user's coalescing window and the number of activity rows kept. A
    // window past a year acts as a year (no entry matches after 30 minutes
    // anyway), so that twice it still fits the clock's range.
    if (ctx.config) {
        constexpr std::uint64_t kYearS = 365ull * 24 * 3600;
        deps.coalesce_window = std::chrono::seconds(std::min(ctx.config->coalesce_window_secs, kYearS));
        deps.process.activity_capacity = ctx.config->working_memory_capacity;
    }
    deps.process.attention_gate = calendar::attention_gate();
    deps.process.body_learner = app::body_learner(ctx.shared->body);
    // Calendar screens keep the meetings current; its failures stay its own.
    std::filesystem::path identity_file = ctx.config ? ctx.config->identity_path : std::filesystem::path();
    auto calendar_sync = std::make_shared<calendar::CalendarSync>(calendar::CalendarSync::Options{
        .identity = [identity_file] { return identity::read_user_names_and_emails_at(identity_file); }});
    deps.process.calendar_sync = [calendar_sync](db::Db& db, const capture::StoredView& v) {
        std::optional<std::string_view> url;
        if (v.url) url = *v.url;
        calendar_sync->sync_after_capture(db, v.snapshot_id, v.app, url, v.title, v.content, v.captured_at);
    };
    deps.db = ctx.db;
    deps.state = ctx.state;
    deps.tracker = ctx.tracker;
    deps.sightings = ctx.sightings;
    deps.source = source;
    if (auto h = ctx.search)
        deps.on_indexable = [h](const capture::FrameOutcome& o) {
            search::index_one(*h->blocking, h->vector, {o.snapshot_id, o.text, o.is_new});
        };
    auto loop = std::make_shared<capture::CaptureLoop>(std::move(deps));
    // The shut-down ends the loop's rest while the user is idle; the
    // daemon's one Shutdown lives as long as its tasks.
    std::stop_source stop;
    if (ctx.shutdown) ctx.shutdown->add_waiter([stop]() mutable { stop.request_stop(); });
    return capture::run_loop(*ctx.blocking, std::move(loop), std::move(source), stop.get_token());
}

boost::asio::awaitable<Result<void>> run_clipboard(TaskContext ctx) {
    auto watcher = std::make_shared<clipboard::Watcher>(ctx.services->clipboard, ctx.db, ctx.state, ctx.shared->capture);
    return run_endless(clipboard::run_poller(*ctx.blocking, std::move(watcher)));
}


// The attention task reads queued mail and calendar captures with the model.
boost::asio::awaitable<Result<void>> run_attention(TaskContext ctx) {
    attention::TaskOptions o;
    o.db = ctx.db;
    o.state = ctx.state;
    auto onboarding_state = ctx.state;
    o.onboarding_active = [onboarding_state] { return onboarding_state && onboarding_state->onboarding_active(); };
    o.pause = ctx.gateway_pause ? ctx.gateway_pause : std::make_shared<runtime::GatewayPause>();
    o.model = ctx.config->llm_background_model;
    o.identity_path = ctx.config->identity_path.string();
    o.gate = calendar::attention_gate();
    o.is_booking_page = [](std::optional<std::string_view> url) { return calendar::is_booking_link(url); };
    if (config::is_e2e_mode()) {
        // End-to-end tests cannot wait the product's 45 s and 60 s.
        o.first_delay = std::chrono::seconds(1);
        o.period = std::chrono::seconds(2);
    }
    // Commitments the store keeps become the promise loops that follow them.
    o.store.promises.loop_for_item = [](db::Connection& c, std::string_view item_id) {
        return promises::promise_loop_for_attention(c, item_id);
    };
    // Who wrote a commitment's quoted words, read from the message text, can
    // overrule the model's role.
    o.store.promises.evidence_speaker = [](std::string_view content, std::string_view evidence,
                                           const identity::UserIdentity& me) {
        switch (promises::quote_author(content, evidence, me)) {
            case promises::QuoteAuthor::user: return attention::Speaker::user;
            case promises::QuoteAuthor::other: return attention::Speaker::other;
            case promises::QuoteAuthor::unknown: break;
        }
        return attention::Speaker::unknown;
    };
    auto tracking = std::make_shared<promises::TrackServices>();
    tracking->due_from_text = [](db::Connection& c, std::string_view snapshot_id, std::string_view quote) {
        return search::fts_dates_for_term(c, snapshot_id, quote);
    };
    tracking->effective_due = [](db::Connection& c, std::string_view loop_id,
                                 std::optional<std::int64_t> candidate) -> Result<std::optional<std::int64_t>> {
        return loops::effective_due(TW_TRY(loops::load_work_settings(c, loop_id)), candidate);
    };
    if (auto t = ctx.telemetry)
        tracking->event = [t](std::string_view name, std::vector<std::pair<std::string, std::string>> props) {
            t->capture(name, std::move(props));
        };
    const std::string identity_file = ctx.config->identity_path.string();
    o.store.promises.upsert_commitment_promise = [tracking, identity_file](db::Connection& c, std::string_view item_id,
                                                                         bool settled, int owner, std::int64_t now) {
        promises::TrackServices s = *tracking;
        s.me = identity::read_user_names_and_emails_at(identity_file);
        return promises::track_commitment(c, item_id, settled, static_cast<db::PromiseOwner>(owner), now, s);
    };
    // After every attention pass, one review of the promises that are due.
    auto review = std::make_shared<promises::ReviewContext>();
    review->db = ctx.db;
    review->list_promises = [](db::Connection& c) { return loops::list_open_promises(c, "", false); };
    review->blocking = ctx.blocking;
    review->state = ctx.state;
    review->onboarding_active = o.onboarding_active;
    review->model = ctx.config->llm_background_model;
    review->excerpt = [](std::string_view t, const std::vector<std::string>& terms, std::size_t budget) {
        return executive::excerpt_around_terms(t, terms, budget);
    };
    review->event = tracking->event;
    review->attention_report = [sources = app::attention_report_sources()](db::Connection& c, std::int64_t now) {
        return attention::attention_items_report(c, sources, "", now, 20);
    };
    auto pause = o.pause;
    review->paused = [pause] { return std::time(nullptr) < pause->get(); };
    if (auto h = ctx.search)
        review->search = [h](std::string_view query, std::size_t limit) -> Result<std::vector<std::string>> {
            auto hits = TW_TRY(search::deep_search(*h->db, h->vector, query, limit, std::time(nullptr)));
            std::vector<std::string> ids;
            for (const auto& hit : hits) ids.push_back(hit.snapshot_id);
            return ids;
        };
    o.promise_review = [review](const llm::LlmProvider& p) { return promises::review_due_promises(*review, p); };
    // After every pass the open loops are aged and folded and the follow-ups,
    // check-ins and meeting briefs planned, on the clock the nudges run on;
    // this runs whether nudges are on or off.
    auto clock = ctx.shared->nudge_clock;
    o.now = [clock] {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    };
    auto loop_options = std::make_shared<loops::PassOptions>(*app::loop_pass_options(ctx.gateway_pause, ctx.telemetry));
    loop_options->now = o.now;
    auto briefs = ctx.state;
    o.upkeep = app::attention_upkeep(ctx.db, loop_options, o.now,
                                     [briefs] { return briefs && briefs->meeting_briefs_enabled(); },
                                     ctx.config->identity_path);
    std::optional<llm::LlmProvider> provider;
    if (ctx.config->llm_api_key) {
        llm::ProviderDeps deps;
        deps.http.total_timeout = std::chrono::seconds(60);
        if (auto p = llm::llm_provider_from_config(*ctx.config->llm_api_key, *ctx.config, std::move(deps)))
            provider = std::move(*p);
    }
    return attention::extraction_loop(std::move(o), std::move(provider), ctx.blocking);
}

privacy::JobInputs privacy_inputs(const TaskContext& ctx) {
    privacy::JobInputs in;
    in.db = ctx.db;
    in.vectors = vector_upkeep(ctx.search);
    in.shutdown = ctx.shutdown;
    in.state = ctx.state;
    in.blocking = ctx.blocking;
    in.enable_vector_search = ctx.config->enable_vector_search;
    return in;
}

boost::asio::awaitable<Result<void>> run_nudge_scheduler(TaskContext ctx) {
    nudges::SchedulerOptions o;
    o.pipeline.db = ctx.db;
    o.pipeline.services = app::nudge_services();
    app::add_attention_services(o.pipeline.services, ctx.search, ctx.shared->nudge_clock);
    app::add_work_services(o.pipeline.services);
    o.pipeline.clock = ctx.shared->nudge_clock;
    o.pipeline.settings = ctx.config;
    o.pipeline.load_settings = [] { return config::load_config(); };
    o.pipeline.version = std::string(app::kVersion);
    o.blocking = ctx.blocking;
    auto state = ctx.state;
    o.nudges_enabled = [state] { return !state || state->nudges_enabled(); };
    o.onboarding_active = [state] { return state && state->onboarding_active(); };
    auto cfg = ctx.config;
    o.make_agent = [cfg] { return nudges::agent_from_config(*cfg); };
    o.period = app::nudge_tick();
    return nudges::run_scheduler(std::move(o));
}

boost::asio::awaitable<Result<void>> run_proactivity(TaskContext ctx) {
    nudges::ProactivityOptions o;
    o.db = ctx.db;
    o.clock = ctx.shared->nudge_clock;
    o.blocking = ctx.blocking;
    o.period = app::nudge_tick();
    return nudges::run_proactivity(std::move(o));
}

// The chronicle scheduler with the vector index and the settings reader it
// needs from the rest of the daemon.
boost::asio::awaitable<Result<void>> run_chronicle(TaskContext ctx) {
    chronicle::SchedulerOptions o;
    o.db = ctx.db;
    o.blocking = ctx.blocking;
    o.config = ctx.config;
    o.reload_settings = [] { return config::load_config(); };
    o.zone = chronicle::local_zone();
    o.followups = app::chronicle_followups();
    o.tracked_time = app::chronicle_tracked_time();
    // Chronicle generation and the attention task wait on one cooldown.
    o.pause = ctx.gateway_pause;
    if (auto h = ctx.search) {
        o.vector_present = [h] { return h->vector.embedder() != nullptr; };
        o.vector_upsert = [h](std::string_view key, std::string_view text) {
            return search::vector::upsert(h->vector, key, text);
        };
        o.vector_remove = [h](std::string_view key) { search::vector::remove_key(h->vector, key); };
    }
    auto recent = std::make_shared<kg::RecentRelations>();
    o.hour_graph = [db = ctx.db, recent](const std::vector<db::Snapshot>& snapshots) {
        return kg::record_relations(db, snapshots, *recent).value_or(std::vector<std::string>{});
    };
    return chronicle::run_scheduler(std::move(o));
}

// The outcome scheduler with the daemon's analytics client and the stated
// rules' decay sweep, which runs after every outcome pass.
boost::asio::awaitable<Result<void>> run_outcomes(TaskContext ctx) {
    outcome::EventSink events;
    if (auto t = ctx.telemetry)
        events = [t](std::string_view name, outcome::EventProperties props) { t->capture(name, std::move(props)); };
    std::shared_ptr<db::Db> db = ctx.db;
    outcome::DecaySweep sweep = [db, events](std::int64_t now) {
        auto demoted = demote_dormant_stated_rules(*db, now);
        if (!demoted) {
            static const auto l = log::get("tarnwick_d::inline_outcomes");
            l.warn("stated rules: decay sweep failed: {}", demoted.error().message());
            return;
        }
        if (events)
            for (const auto& rule : *demoted) events("stated_rule_dormant", style::dormant_rule_properties(rule));
    };
    return run_endless(outcome::run_scheduler(ctx.db, ctx.blocking, std::move(events), std::move(sweep)));
}

// Send detection and pairing over capture's compose-field sightings. The
// task's copy of the shared context adds the database and the user's name
// (the test-mode route takes both from its request); the remembered send
// keys and the event sink stay the shared ones.
boost::asio::awaitable<Result<void>> run_send(TaskContext ctx) {
    auto send_ctx = std::make_shared<send::SendContext>(*ctx.shared->send);
    send_ctx->db = ctx.db;
    if (auto id = ctx.identity) send_ctx->user_name = [id] { return id->user_name.get(); };
    return run_endless(send::run_send_commit(std::move(send_ctx), ctx.blocking));
}

// The rewrite-feedback uploader; the routes send their analytics events
// through the same client once it is set here.
boost::asio::awaitable<Result<void>> run_feedback_uploader(TaskContext ctx) {
    auto state = ctx.shared->feedback;
    if (auto t = ctx.telemetry)
        state->set_event_sink(
            [t](std::string_view name, feedback::EventProperties props) { t->capture(name, std::move(props)); });
    auto env = std::make_shared<const feedback::Env>(feedback::daemon_env(ctx.config, ctx.state, state));
    return run_endless(feedback::run_uploader(std::move(state), std::move(env), ctx.db,
                                              feedback::outbox_dir(ctx.config->log_dir), ctx.blocking));
}

// The stated-rules task, sending its events through the analytics client.
boost::asio::awaitable<Result<void>> run_stated_rules(TaskContext ctx) {
    style::StatedEvents events;
    if (auto t = ctx.telemetry)
        events = [t](std::string_view name, style::EventProps props) { t->capture(name, std::move(props)); };
    return run_endless(
        style::run_stated_rules_task(ctx.shared->stated, ctx.db, ctx.config, std::move(events),
                                     app::observed_fields(ctx.shared->capture), ctx.blocking,
                                     // End-to-end tests cannot wait the product's two minutes for a timed pass.
                                     config::is_e2e_mode() ? std::chrono::seconds(3) : style::kStatedPeriod));
}

// Style mining, woken by send detection after new pairs.
boost::asio::awaitable<Result<void>> run_style_mining(TaskContext ctx) {
    style::StatedEvents events;
    if (auto t = ctx.telemetry)
        events = [t](std::string_view name, style::EventProps props) { t->capture(name, std::move(props)); };
    return run_endless(style::run_style_mining_scheduler(ctx.db, ctx.config, ctx.shared->mining_wake,
                                                         std::move(events), ctx.blocking));
}

// The communication-style sampler, reading the user's side of captured
// conversations with the body learning's transcript reader.
boost::asio::awaitable<Result<void>> run_comm_style(TaskContext ctx) {
    style::SamplerOptions o;
    o.gateway_pause = ctx.gateway_pause;
    o.records = [](const std::vector<std::string_view>& lines, std::string_view name) {
        return body::collect_text_records(lines, name);
    };
    return run_endless(style::run_sampler(ctx.db, ctx.config, std::move(o), ctx.blocking));
}

// The body pipeline: dictionary fits and the backfill of stored bodies.
boost::asio::awaitable<Result<void>> run_bodies(TaskContext ctx) {
    auto state = ctx.shared->body;
    if (auto id = ctx.identity)
        if (auto name = id->user_name.get()) state->set_user_name(*name);
    body::PipelineTiming timing;
    // End-to-end tests cannot wait the product's two minutes for the first fit.
    if (config::is_e2e_mode()) timing.start_delay = std::chrono::seconds(1);
    return run_endless(body::run_pipeline(ctx.db, std::move(state), ctx.config->identity_path, ctx.blocking, timing));
}

// The chat fold, with new and changed transcripts handed to the vector index.
boost::asio::awaitable<Result<void>> run_chat_fold(TaskContext ctx) {
    chat_fold::OnFolded on_folded;
    if (auto h = ctx.search; h && h->blocking)
        on_folded = [h](const chat_fold::FoldedSnapshot& s) {
            search::index_one(*h->blocking, h->vector, {s.snapshot_id, s.content, s.is_new});
        };
    return run_endless(chat_fold::run_task(ctx.db, ctx.state, *ctx.blocking, ctx.config->working_memory_capacity,
                                           std::move(on_folded)));
}

// Chat distill. The facts of each distilled transcript are offered to the
// stated-rules classifier on the same blocking job, so writing preferences
// the user stated in chat become stated rules.
boost::asio::awaitable<Result<void>> run_chat_distill(TaskContext ctx) {
    chat_distill::ClassifyChatFacts classify = [db = ctx.db](const std::vector<std::string>& facts,
                                                             const std::string& snapshot_id,
                                                             const std::vector<std::string>& user_turns,
                                                             const llm::LlmProvider& provider,
                                                             const chat_distill::ModelChoice& choice) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        style::classify_chat_facts(*db, provider, choice.model, choice.fallback, snapshot_id, facts, user_turns, now);
    };
    // End-to-end tests cannot wait the product's 720 s for the first pass;
    // only under TARNWICK_E2E may they name a shorter wait.
    std::chrono::milliseconds first_delay = std::chrono::seconds(720);
    if (config::is_e2e_mode())
        if (const char* v = std::getenv("TARNWICK_E2E_CHAT_DISTILL_DELAY_MS")) {
            const std::string_view text(v);
            std::int64_t ms = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ec == std::errc() && end == text.data() + text.size() && ms >= 0) first_delay = std::chrono::milliseconds(ms);
        }
    return run_endless(
        chat_distill::run_scheduler(ctx.db, ctx.config, *ctx.blocking, std::move(classify), first_delay));
}

// The weekly work-pattern analysis; it ends at once without a model key.
boost::asio::awaitable<Result<void>> run_work_patterns(TaskContext ctx) {
    return run_endless(work_patterns::run_scheduler(ctx.db, ctx.config, ctx.state, *ctx.blocking,
                                                    app::work_pattern_services()));
}

// The capture power meter; after each of its reports the resource report
// (database lanes, memory) goes out through the same analytics client.
boost::asio::awaitable<Result<void>> run_power_meter(TaskContext ctx) {
    diagnostics::PowerMeterOptions o;
    o.read = [live = ctx.shared->capture] { return app::read_capture_meter(live->meter); };
    auto events = ctx.telemetry;
    o.send = [events](std::string_view event, const diagnostics::EventProperties& p) {
        if (events) events->capture(event, p);
    };
    o.resource_job = [events, db = ctx.db, search = ctx.search] {
        for (const auto& [event, p] : app::resource_events(db.get(), search.get()))
            if (events) events->capture(event, p);
    };
    o.blocking = ctx.blocking;
    return run_endless(diagnostics::run_power_meter(std::move(o)));
}

}  // namespace

std::shared_ptr<const privacy::VectorUpkeep> vector_upkeep(std::shared_ptr<search::SearchHandle> h) {
    if (!h) return nullptr;
    auto v = std::make_shared<privacy::VectorUpkeep>();
    v->ready = [h] { return h->vector.embedder() != nullptr; };
    v->upsert = [h](std::string_view key, std::string_view text) { return search::vector::upsert(h->vector, key, text); };
    v->refresh_key = [h](std::string_view id, std::string_view text) { search::vector::refresh_key(h->vector, id, text); };
    v->remove_key = [h](std::string_view key) { search::vector::remove_key(h->vector, key); };
    return v;
}

std::vector<BackgroundTask> background_tasks() {
    std::vector<BackgroundTask> tasks;

    tasks.push_back({"MCP client registration", Stage::server_started, false,
                     [](const TaskContext& ctx) { return registration::boot_task_wanted(ctx.replace_inferred_work); },
                     [](TaskContext ctx) { return registration::run_at_boot(ctx.serving, ctx.blocking); }});

    tasks.push_back({"Onboarding seeding", Stage::before_publish, false,
                     [](const TaskContext& ctx) { return !ctx.replace_inferred_work && ctx.db && ctx.state; },
                     app::run_onboarding_seeding});

    tasks.push_back({"Capture loop", Stage::before_publish, true,
                     [](const TaskContext& ctx) { return ctx.services != nullptr; }, run_capture});

    tasks.push_back({"Capture power meter", Stage::before_publish, false, nullptr, run_power_meter});

    tasks.push_back({"Body pipeline", Stage::before_publish, false, nullptr, run_bodies});

    tasks.push_back({"Chronicle scheduler", Stage::before_publish, true,
                     [](const TaskContext& ctx) { return !ctx.replace_inferred_work; }, run_chronicle});

    tasks.push_back({"Interaction hook", Stage::before_publish, false,
                     [](const TaskContext& ctx) { return ctx.services && ctx.services->input && ctx.services->desktop; },
                     [](TaskContext ctx) {
                         return interaction::run_interaction_hook(ctx.db, *ctx.services, ctx.state);
                     }});

    tasks.push_back({"Clipboard watcher", Stage::before_publish, false,
                     [](const TaskContext& ctx) { return ctx.services && ctx.services->clipboard; }, run_clipboard});

    tasks.push_back({"Nudge scheduler", Stage::after_publish, true,
                     [](const TaskContext& ctx) { return !ctx.replace_inferred_work; }, run_nudge_scheduler});

    tasks.push_back({"Attention extraction", Stage::after_publish, false, nullptr, run_attention});

    tasks.push_back({"Proactivity scheduler", Stage::after_publish, false,
                     [](const TaskContext& ctx) { return !ctx.replace_inferred_work; }, run_proactivity});

    tasks.push_back({"Communication-style sampler", Stage::after_publish, false, nullptr, run_comm_style});

    tasks.push_back({"Work patterns scheduler", Stage::after_publish, false,
                     [](const TaskContext& ctx) { return !ctx.replace_inferred_work; }, run_work_patterns});

    tasks.push_back({"Inline-outcomes scheduler", Stage::after_publish, false, nullptr, run_outcomes});

    tasks.push_back({"Rewrite-feedback uploader", Stage::after_publish, false, nullptr, run_feedback_uploader});

    tasks.push_back({"Style-mining scheduler", Stage::after_publish, false, nullptr, run_style_mining});

    tasks.push_back({"Stated-rules task", Stage::after_publish, false, nullptr, run_stated_rules});

    tasks.push_back({"Send-commit scheduler", Stage::after_publish, false, nullptr, run_send});

    tasks.push_back({"Chat fold", Stage::after_publish, false, nullptr, run_chat_fold});

    tasks.push_back({"Chat distill", Stage::after_publish, false, nullptr, run_chat_distill});

    tasks.push_back({"Vector save task", Stage::after_publish, true, nullptr, [](TaskContext ctx) {
                         return search::index_save_loop(ctx.search, search::vector::index_path_for(ctx.config->db_path),
                                                        ctx.config->enable_vector_search);
                     }});

    tasks.push_back({"Model settings watch", Stage::after_publish, false, nullptr, [](TaskContext ctx) {
                         model_watch::Options o;
                         const auto config_file = config::config_path();
                         o.files = {config_file, config_file.parent_path() / "byok.toml"};
                         o.load = [] { return config::load_config(); };
                         // An edited settings file is checked as the start
                         // checks it: a key nothing reads is said with the
                         // nearest real key, and a fix is said too.
                         auto unknown = std::make_shared<std::size_t>(
                             config::unknown_key_sentences(config_file).size());
                         o.on_change = [config_file, unknown] {
                             const auto lines = config::unknown_key_sentences(config_file);
                             for (const auto& line : lines) log::get("tarnwick_d::settings").warn("{}", line);
                             if (lines.empty() && *unknown > 0)
                                 log::get("tarnwick_d::settings")
                                     .info("{}: every key is one Tarnwick reads again", config_file.filename().string());
                             *unknown = lines.size();
                         };
                         auto restart = ctx.restart_to_repair;
                         o.restart = [restart] {
                             if (restart) restart->store(true);
                         };
                         if (config::is_e2e_mode()) o.period = std::chrono::milliseconds(500);
                         return model_watch::watch(ctx.config, std::move(o), ctx.shutdown, ctx.blocking);
                     }});

    tasks.push_back({"Periodic WAL checkpoint", Stage::after_publish, false, nullptr,
                     [](TaskContext ctx) { return maintenance::checkpoint_loop(ctx.db, ctx.blocking); }});

    tasks.push_back({"Memory release", Stage::after_publish, false, nullptr,
                     [](TaskContext ctx) { return maintenance::memory_release_loop(ctx.db, ctx.blocking); }});

    tasks.push_back({"Deferred integrity check", Stage::maintenance, false,
                     [](const TaskContext& ctx) { return ctx.integrity_deferred; },
                     [](TaskContext ctx) {
                         auto db = ctx.db;
                         auto restart = ctx.restart_to_repair;
                         return maintenance::deferred_integrity_check(
                             [db] { return db::deferred_integrity_check(db); }, ctx.blocking, ctx.shutdown, {},
                             [restart] {
                                 if (restart) restart->store(true);
                             },
                             [db] { db->exchange_integrity_state(db::IntegrityState::inconclusive); });
                     }});

    tasks.push_back({"Redaction backfill", Stage::maintenance, false,
                     [](const TaskContext& ctx) {
                         return privacy::redact_backfill_wanted(*ctx.db, ctx.state->redaction_enabled());
                     },
                     [](TaskContext ctx) {
                         return privacy::redact_backfill_task(privacy_inputs(ctx), ctx.config->identity_path);
                     }});

    tasks.push_back({"Blacklist clean-up", Stage::maintenance, false,
                     [](const TaskContext& ctx) { return blacklist_cleanup::is_due(*ctx.db); },
                     [](TaskContext ctx) { return privacy::blacklist_cleanup_task(privacy_inputs(ctx)); }});
    return tasks;
}

}  // namespace tarnwick::boot
