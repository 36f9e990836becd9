// The end-to-end harness's listener, in test mode only.
#include <nlohmann/json.hpp>
#include "gui/app/context.h"
#include "core/settings/config.h"
#include "gui/aquarium/aquarium.h"
#include "gui/client/factory.h"
#include "gui/client/health.h"
#include "gui/companion/panel.h"
#include "gui/companion/panel_geometry.h"
#include "gui/e2e/control.h"
#include "gui/e2e/daemon_accessibility.h"
#include "gui/e2e/handlers.h"
#include "gui/e2e/realtime_routes.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/field_quib/quib.h"
#include "gui/host/host_windows.h"
#include "gui/host/webview_host.h"
#include "gui/inline/key_gestures.h"
#include "gui/inline/rewrite_session.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/guide.h"
#include "gui/onboarding/state.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/shell/analytics_commands.h"
#include "gui/sidecar/health.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui {

namespace {

// The harness's dictation key, the transcription events of the run and the
// realtime stand-in.
void add_dictation_routes(AppContext& cx, e2e::ControlDeps& d) {
    if (auto engine = cx.s.dictation.engine) {
        d.dictation_pipeline = [engine] { return engine->control_state(); };
        d.routes.add("POST", "/dictation/press", [engine](const e2e::ControlRequest&) -> e2e::ControlResponse {
            const auto t = e2e::now_ms();
            engine->press_key();
            return {200, {{"t_ms", t}}};
        });
        d.routes.add("POST", "/dictation/release", [engine](const e2e::ControlRequest&) -> e2e::ControlResponse {
            const auto t = e2e::now_ms();
            engine->release_key();
            return {200, {{"t_ms", t}}};
        });
    }
    // Dictation switched off again, as the user's switch does.
    d.routes.add("POST", "/dictation/disable", [dictation = cx.s.dictation.on_off](const e2e::ControlRequest&) -> e2e::ControlResponse {
        dictation->set_enabled(false);
        return {200, {{"enabled", false}}};
    });
    if (auto events = cx.s.tests.transcription_events) {
        d.dictation_last_event = [events] { return events->last_seq(); };
        d.routes.add("GET", "/dictation/events", [events](const e2e::ControlRequest& req) -> e2e::ControlResponse {
            return {200, {{"events", events->since(e2e::query_u64(req.query, "since"))}}};
        });
    }
    e2e::add_realtime_routes(d.routes, realtime_test_port());
}

// The harness's view of the rewrite: its sessions, prompts, counts and the
// quib, and a tap or an edit instruction it asks for.
void bind_test_rewrite_reads(AppContext& cx, e2e::ControlDeps* d) {
    d->inline_sessions = [&cx] { return cx.s.rewriting.sessions ? cx.s.rewriting.sessions->e2e_results() : nlohmann::json::array(); };
    d->rewrite_key_poll = [&cx] { return cx.s.rewriting.key_following.load(); };
    d->quib_snapshot = [&cx] {
        return cx.s.quib.quib ? nlohmann::json::parse(cx.s.quib.quib->test_snapshot().dump()) : nlohmann::json(nullptr);
    };
    d->prompt_since = [&cx](std::uint64_t since) -> std::optional<nlohmann::json> {
        auto p = cx.s.tests.prompts->since(since);
        if (!p) return std::nullopt;
        return nlohmann::json{{"seq", p->seq}, {"user_text", p->user_text}};
    };
    d->last_prompt_seq = [&cx] { return cx.s.tests.prompts->last_seq(); };
    const auto rewrite_count = [&cx](std::uint64_t (inline_rewrite::RewriteSessions::*read)() const) {
        return [&cx, read]() -> std::uint64_t { return cx.s.rewriting.sessions ? ((*cx.s.rewriting.sessions).*read)() : 0; };
    };
    d->last_seq = rewrite_count(&inline_rewrite::RewriteSessions::runs_started);
    d->taps_seen = rewrite_count(&inline_rewrite::RewriteSessions::taps_seen);
    d->suppressed_releases = rewrite_count(&inline_rewrite::RewriteSessions::suppressed_releases);
    d->deliveries_in_progress = rewrite_count(&inline_rewrite::RewriteSessions::deliveries_in_progress);
    // The harness's tap is a tap of the key: a second one soon after is a
    // double tap, and one while the pad is open is its Enter.
    d->rewrite_tap = [&cx](const std::string& source) {
        if (cx.s.rewriting.gestures) cx.s.rewriting.gestures->handle_tap(source);
    };
    // The harness's edit-mode instruction runs as the edit pad's submit
    // does, on a job of its own; the reply does not wait for it.
    d->edit_rewrite = [&cx](const std::string& instruction) {
        cx.s.shared.workers.spawn("test edit rewrite", [&cx, instruction] {
            auto slot = cx.s.rewriting.sessions ? cx.s.rewriting.sessions->acquire() : std::nullopt;
            if (!slot) {
                log::get("tarnwick_lib::e2e").info("e2e: edit rewrite not started: a rewrite is already running");
                return;
            }
            (void)cx.s.rewriting.sessions->run_session("edit_mode", std::move(*slot), inline_rewrite::EditRequest{0, instruction});
        });
    };
    // The edit pad: whether it is open (its generation) and whether its page
    // is ready for the keys (a tap before that closes the pad), and whether
    // the tank's page listens.
    d->routes.add("GET", "/edit-mode", [&cx](const e2e::ControlRequest&) -> e2e::ControlResponse {
        const auto generation = cx.s.edit.pad ? cx.s.edit.pad->generation() : std::nullopt;
        return {200,
                {{"open", generation.has_value()},
                 {"generation", generation ? nlohmann::json(*generation) : nlohmann::json(nullptr)},
                 {"page_ready", cx.s.edit.pad && cx.s.edit.pad->page_ready()},
                 {"tank_ready", cx.s.edit.pad && cx.s.edit.pad->tank_ready()}}};
    });
}

// The harness's view of the companion and the onboarding guide.
void bind_test_companion(AppContext& cx, e2e::ControlDeps* d) {
    d->panel_position = [&cx] {
        return std::string(cx.s.companion.panel ? companion_panel::position_word(cx.s.companion.panel->position()) : "top");
    };
    d->position_picking = [&cx] { return cx.s.companion.panel && cx.s.companion.panel->picking(); };
    d->routes.add("GET", "/companion", [&cx](const e2e::ControlRequest&) -> e2e::ControlResponse {
        return {200, {{"proximity_poll", cx.s.companion.panel && cx.s.companion.panel->proximity_polling()}}};
    });
    d->open_chat = [&cx](const std::optional<std::string>& attachment, const std::string& source) {
        if (cx.s.shared.generation->load() == 2)
            cx.s.companion.aquarium->open_chat({std::nullopt, false, attachment, false, source});
        else if (cx.s.companion.panel)
            cx.s.companion.panel->open_chat(attachment, false, source);
    };
    d->open_chat_prefill = [&cx](const std::string& text, const std::string& source) {
        if (cx.s.shared.generation->load() == 2)
            cx.s.companion.aquarium->open_chat({text, true, std::nullopt, false, source});
        else if (cx.s.companion.panel)
            cx.s.companion.panel->open_chat_prefill(text, source);
    };
    if (cx.s.companion.aquarium) {
        d->aquarium_installed = [aq = cx.s.companion.aquarium] { return aq->active(); };
        d->aquarium_snapshot = [aq = cx.s.companion.aquarium] { return aq->debug_state(); };
        d->aquarium_dock = [aq = cx.s.companion.aquarium] { return aq->dock_get().value_or(nlohmann::json(nullptr)); };
    }
    d->guide_events = cx.s.tests.guide_events;
    d->guide_window.exists = [&cx] {
        auto* w = cx.s.shared.host->windows();
        return w && w->exists(onboarding::kGuideLabel);
    };
    d->guide_window.scale_factor = [&cx]() -> Result<int> {
        auto* w = cx.s.shared.host->windows();
        if (!w) return fail("no window control");
        return w->scale_factor(onboarding::kGuideLabel);
    };
    d->guide_window.frame = [&cx]() -> Result<ScreenRect> {
        auto* w = cx.s.shared.host->windows();
        if (!w) return fail("no window control");
        return w->frame(onboarding::kGuideLabel);
    };
    d->guide_window.visible = [&cx] {
        return on_main_and_wait([&cx] { return cx.s.shared.host->window_visible(onboarding::kGuideLabel); });
    };
    if (auto flow = cx.s.onboarding.flow)
        d->guide_show = [flow](const nlohmann::json& body) { return flow->show_guide_for_test(body); };
}

// A window by its label: whether it exists, is shown and has painted its
// page, for a harness that waits for a page before it acts on it.
void add_window_route(AppContext& cx, e2e::ControlDeps& d) {
    d.routes.add("GET", "/window", [&cx](const e2e::ControlRequest& req) -> e2e::ControlResponse {
        const std::string label(e2e::query_param(req.query, "label").value_or(""));
        const auto [visible, painted] = on_main_and_wait([&cx, &label] {
            return std::pair{cx.s.shared.host->window_visible(label), cx.s.shared.host->window_painted(label)};
        });
        const auto or_null = [](const std::optional<bool>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
        };
        // Where it is: the place the program gave it, and the monitor the
        // display names for it (on Wayland, the output the compositor says
        // the surface drew on).
        nlohmann::json frame = nullptr, monitor = nullptr;
        if (auto* w = cx.s.shared.host->windows(); w != nullptr && visible.has_value())
            if (auto f = w->frame(label)) frame = {{"x", f->x}, {"y", f->y}, {"width", f->width}, {"height", f->height}};
        if (auto m = on_main_and_wait([&cx, &label] { return cx.s.shared.host->window_shown_on(label); }))
            monitor = monitor_json(*m);
        return {200,
                {{"label", label},
                 {"exists", visible.has_value()},
                 {"visible", or_null(visible)},
                 {"painted", or_null(painted)},
                 {"frame", frame},
                 {"monitor", monitor}}};
    });
}

}  // namespace

void wire_test_control(AppContext& cx) {
    if (!config::is_e2e_mode()) return;
    auto d = std::make_shared<e2e::ControlDeps>();
    d->host = cx.s.shared.host.get();
    d->onboarding_done = cx.onboarding_complete();
    d->onboarding_record = [&cx] {
        auto j = nlohmann::json::parse(onboarding::serialize_state(cx.s.onboarding.store->get()), nullptr, false);
        return j.is_discarded() ? nlohmann::json(nullptr) : j;
    };
    d->window_visible = [&cx](const std::string& label) {
        return on_main_and_wait([&cx, label] { return cx.s.shared.host->window_visible(label); });
    };
    d->health_report = [&cx] { return cx.s.daemon.health ? cx.s.daemon.health->snapshot_for_report() : nlohmann::json(nullptr); };
    d->daemon_accessibility = [&cx] {
        return e2e::daemon_accessibility(cx.s.shared.workers, cx.s.shared.daemons, std::chrono::seconds(3));
    };
    d->observations = cx.s.tests.observations;
    bind_test_rewrite_reads(cx, d.get());
    bind_test_companion(cx, d.get());
    d->dictation_enabled = [dictation = cx.s.dictation.on_off] { return dictation->enabled(); };
    d->set_dictation_enabled = [dictation = cx.s.dictation.on_off](bool on) { dictation->set_enabled(on); };
    d->dictation_times_set = [dictation = cx.s.dictation.on_off] { return dictation->times_set(); };
    add_dictation_routes(cx, *d);
    add_window_route(cx, *d);
    // The commands this run serves its pages, by name.
    d->routes.add("GET", "/commands", [&cx](const e2e::ControlRequest&) -> e2e::ControlResponse {
        return {200, nlohmann::json{{"commands", cx.s.shared.commands.names()}}};
    });
    cx.s.tests.control = e2e::serve_control(std::move(d));
}

}  // namespace tarnwick::gui
