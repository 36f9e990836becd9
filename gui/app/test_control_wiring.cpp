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
void add_dictation_routes(const TestControlViews& v, e2e::ControlDeps& d) {
    if (auto engine = v.dictation.engine) {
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
    d.routes.add("POST", "/dictation/disable", [dictation = v.dictation.on_off](const e2e::ControlRequest&) -> e2e::ControlResponse {
        dictation->set_enabled(false);
        return {200, {{"enabled", false}}};
    });
    if (auto events = v.tests.transcription_events) {
        d.dictation_last_event = [events] { return events->last_seq(); };
        d.routes.add("GET", "/dictation/events", [events](const e2e::ControlRequest& req) -> e2e::ControlResponse {
            return {200, {{"events", events->since(e2e::query_u64(req.query, "since"))}}};
        });
    }
    e2e::add_realtime_routes(d.routes, realtime_test_port());
}

// The harness's view of the rewrite: its sessions, prompts, counts and the
// quib, and a tap or an edit instruction it asks for.
void bind_test_rewrite_reads(const TestControlViews& v, e2e::ControlDeps* d) {
    d->inline_sessions = [v] { return v.rewriting.sessions ? v.rewriting.sessions->e2e_results() : nlohmann::json::array(); };
    d->rewrite_key_poll = [v] { return v.rewriting.key_following.load(); };
    d->quib_snapshot = [v] {
        return v.quib.quib ? nlohmann::json::parse(v.quib.quib->test_snapshot().dump()) : nlohmann::json(nullptr);
    };
    d->prompt_since = [v](std::uint64_t since) -> std::optional<nlohmann::json> {
        auto p = v.tests.prompts->since(since);
        if (!p) return std::nullopt;
        return nlohmann::json{{"seq", p->seq}, {"user_text", p->user_text}};
    };
    d->last_prompt_seq = [v] { return v.tests.prompts->last_seq(); };
    const auto rewrite_count = [v](std::uint64_t (inline_rewrite::RewriteSessions::*read)() const) {
        return [v, read]() -> std::uint64_t { return v.rewriting.sessions ? ((*v.rewriting.sessions).*read)() : 0; };
    };
    d->last_seq = rewrite_count(&inline_rewrite::RewriteSessions::runs_started);
    d->taps_seen = rewrite_count(&inline_rewrite::RewriteSessions::taps_seen);
    d->suppressed_releases = rewrite_count(&inline_rewrite::RewriteSessions::suppressed_releases);
    d->deliveries_in_progress = rewrite_count(&inline_rewrite::RewriteSessions::deliveries_in_progress);
    // The harness's tap is a tap of the key: a second one soon after is a
    // double tap, and one while the pad is open is its Enter.
    d->rewrite_tap = [v](const std::string& source) {
        if (v.rewriting.gestures) v.rewriting.gestures->handle_tap(source);
    };
    // The harness's edit-mode instruction runs as the edit pad's submit
    // does, on a job of its own; the reply does not wait for it.
    d->edit_rewrite = [v](const std::string& instruction) {
        v.shared.workers.spawn("test edit rewrite", [v, instruction] {
            auto slot = v.rewriting.sessions ? v.rewriting.sessions->acquire() : std::nullopt;
            if (!slot) {
                log::get("tarnwick_lib::e2e").info("e2e: edit rewrite not started: a rewrite is already running");
                return;
            }
            (void)v.rewriting.sessions->run_session("edit_mode", std::move(*slot), inline_rewrite::EditRequest{0, instruction});
        });
    };
    // The edit pad: whether it is open (its generation) and whether its page
    // is ready for the keys (a tap before that closes the pad), and whether
    // the tank's page listens.
    d->routes.add("GET", "/edit-mode", [v](const e2e::ControlRequest&) -> e2e::ControlResponse {
        const auto generation = v.edit.pad ? v.edit.pad->generation() : std::nullopt;
        return {200,
                {{"open", generation.has_value()},
                 {"generation", generation ? nlohmann::json(*generation) : nlohmann::json(nullptr)},
                 {"page_ready", v.edit.pad && v.edit.pad->page_ready()},
                 {"tank_ready", v.edit.pad && v.edit.pad->tank_ready()}}};
    });
}

// The harness's view of the companion and the onboarding guide.
void bind_test_companion(const TestControlViews& v, e2e::ControlDeps* d) {
    d->panel_position = [v] {
        return std::string(v.companion.panel ? companion_panel::position_word(v.companion.panel->position()) : "top");
    };
    d->position_picking = [v] { return v.companion.panel && v.companion.panel->picking(); };
    d->routes.add("GET", "/companion", [v](const e2e::ControlRequest&) -> e2e::ControlResponse {
        // Whether the chat panel's page is up (it listens for requests of the chat).
        const bool chat_page =
            v.shared.host && v.shared.host->listening_in(companion_panel::kChatWindow, "tarnwick:open-chat");
        return {200, {{"proximity_poll", v.companion.panel && v.companion.panel->proximity_polling()},
                      {"chat_page", chat_page}}};
    });
    d->open_chat = [v](const std::optional<std::string>& attachment, const std::string& source) {
        if (v.shared.generation->load() == 2)
            v.companion.aquarium->open_chat({std::nullopt, false, attachment, false, source});
        else if (v.companion.panel)
            v.companion.panel->open_chat(attachment, false, source);
    };
    d->post_message = [hub = v.shared.messages](const std::string& text, const std::string& source) {
        hub->post(text, source);
    };
    d->open_chat_prefill = [v](const std::string& text, const std::string& source) {
        if (v.shared.generation->load() == 2)
            v.companion.aquarium->open_chat({text, true, std::nullopt, false, source});
        else if (v.companion.panel)
            v.companion.panel->open_chat_prefill(text, source);
    };
    if (v.companion.aquarium) {
        d->aquarium_installed = [aq = v.companion.aquarium] { return aq->active(); };
        d->aquarium_snapshot = [aq = v.companion.aquarium] { return aq->debug_state(); };
        d->aquarium_dock = [aq = v.companion.aquarium] { return aq->dock_get().value_or(nlohmann::json(nullptr)); };
    }
    d->guide_events = v.tests.guide_events;
    d->guide_window.exists = [v] {
        auto* w = v.shared.host->windows();
        return w && w->exists(onboarding::kGuideLabel);
    };
    d->guide_window.scale_factor = [v]() -> Result<int> {
        auto* w = v.shared.host->windows();
        if (!w) return fail("no window control");
        return w->scale_factor(onboarding::kGuideLabel);
    };
    d->guide_window.frame = [v]() -> Result<ScreenRect> {
        auto* w = v.shared.host->windows();
        if (!w) return fail("no window control");
        return w->frame(onboarding::kGuideLabel);
    };
    d->guide_window.visible = [v] {
        return on_main_and_wait([v] { return v.shared.host->window_visible(onboarding::kGuideLabel); });
    };
    if (auto flow = v.onboarding.flow)
        d->guide_show = [flow](const nlohmann::json& body) { return flow->show_guide_for_test(body); };
}

// A window by its label: whether it exists, is shown and has painted its
// page, for a harness that waits for a page before it acts on it.
void add_window_route(const TestControlViews& v, e2e::ControlDeps& d) {
    d.routes.add("GET", "/window", [v](const e2e::ControlRequest& req) -> e2e::ControlResponse {
        const std::string label(e2e::query_param(req.query, "label").value_or(""));
        const auto [visible, painted] = on_main_and_wait([v, &label] {
            return std::pair{v.shared.host->window_visible(label), v.shared.host->window_painted(label)};
        });
        const auto or_null = [](const std::optional<bool>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
        };
        // Where it is: the place the program gave it, and the monitor the
        // display names for it (on Wayland, the output the compositor says
        // the surface drew on).
        nlohmann::json frame = nullptr, monitor = nullptr;
        if (auto* w = v.shared.host->windows(); w != nullptr && visible.has_value())
            if (auto f = w->frame(label))
                frame = nlohmann::json{{"x", f->x}, {"y", f->y}, {"width", f->width}, {"height", f->height}};
        if (auto m = on_main_and_wait([v, &label] { return v.shared.host->window_shown_on(label); }))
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

std::function<void(const std::string&, const nlohmann::json&)> test_event_recorder(const TestHooks& tests) {
    if (!config::is_e2e_mode()) return nullptr;
    return [events = tests.guide_events](const std::string& event, const nlohmann::json& payload) {
        if (event == "tarnwick:onboarding-guide-choice" || event == "tarnwick:onboarding-guide-click")
            events->record(event, payload);
    };
}

DictationEvents test_dictation_recorder(const TestHooks& tests) {
    if (!tests.transcription_events) return nullptr;
    return [events = tests.transcription_events](const std::string& name, const nlohmann::json& props) {
        if (!name.starts_with("transcription_")) return;
        nlohmann::json entry = props.is_object() ? props : nlohmann::json::object();
        entry["event"] = name;
        entry["t_ms"] = e2e::now_ms();
        events->record(std::move(entry));
    };
}

void wire_test_control(const TestControlViews& v) {
    if (!config::is_e2e_mode()) return;
    auto d = std::make_shared<e2e::ControlDeps>();
    d->host = v.shared.host.get();
    d->onboarding_done = onboarding_complete(v.onboarding);
    d->onboarding_record = [v] {
        auto j = nlohmann::json::parse(onboarding::serialize_state(v.onboarding.store->get()), nullptr, false);
        return j.is_discarded() ? nlohmann::json(nullptr) : j;
    };
    d->window_visible = [v](const std::string& label) {
        return on_main_and_wait([v, label] { return v.shared.host->window_visible(label); });
    };
    d->health_report = [v] { return v.daemon.health ? v.daemon.health->snapshot_for_report() : nlohmann::json(nullptr); };
    d->daemon_accessibility = [v] {
        return e2e::daemon_accessibility(v.shared.workers, v.shared.daemons, std::chrono::seconds(3));
    };
    d->observations = v.page_analytics.observations;
    bind_test_rewrite_reads(v, d.get());
    bind_test_companion(v, d.get());
    d->dictation_enabled = [dictation = v.dictation.on_off] { return dictation->enabled(); };
    d->set_dictation_enabled = [dictation = v.dictation.on_off](bool on) { dictation->set_enabled(on); };
    d->dictation_times_set = [dictation = v.dictation.on_off] { return dictation->times_set(); };
    add_dictation_routes(v, *d);
    add_window_route(v, *d);
    // The commands this run serves its pages, by name.
    d->routes.add("GET", "/commands", [v](const e2e::ControlRequest&) -> e2e::ControlResponse {
        return {200, nlohmann::json{{"commands", v.shared.commands.names()}}};
    });
    v.tests.control = e2e::serve_control(std::move(d));
}

}  // namespace tarnwick::gui
