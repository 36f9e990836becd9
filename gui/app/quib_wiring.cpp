// The field quib beside the focused field, its presses and its window.
#include <nlohmann/json.hpp>
#include <stop_token>
#include "gui/app/context.h"
#include "gui/account/model_gate.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/field_quib/commands.h"
#include "gui/field_quib/quib.h"
#include "gui/field_quib/refocus.h"
#include "gui/host/webview_host.h"
#include "gui/inline/key_gestures.h"
#include "gui/inline/rewrite_session.h"
#include "gui/transcription/dictation.h"
#include "platform/linux/focus_events.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui {

// The quib page's commands.
void register_field_quib_commands(AppContext& cx) {
    field_quib::register_quib_commands(cx.s.shared.commands, [&cx] { return cx.s.quib.quib.get(); });
}

void wire_field_quib(AppContext& cx) {
    using namespace field_quib;
    const auto qlog = log::get("tarnwick_lib::field_quib");
    if (!cx.s.quib.page) {
        qlog.info("field quib: the front-end has no quib page; the quib is off");
        return;
    }
    QuibDeps d;
    d.windows = [&cx]() -> WindowControl* { return cx.s.shared.host ? cx.s.shared.host->windows() : nullptr; };
    d.emit = [&cx](const std::string& event, const nlohmann::json& payload) {
        if (cx.s.shared.host) cx.s.shared.host->emit(event, payload, kWindowLabel);
    };
    d.analytics = [&cx](const std::string& name) { cx.record_event(name, nlohmann::json::object()); };
    d.onboarding_complete = cx.onboarding_complete();
    d.model_access = [&cx] { return !cx.s.shared.gate->needs_sign_in(); };
    d.rewrite_running = [&cx] { return cx.s.rewriting.sessions && cx.s.rewriting.sessions->active(); };
    d.edit_open = [&cx] { return cx.s.edit.pad && cx.s.edit.pad->is_open(); };
    // The loop keeps its daemon client, with the listener's proof, until a
    // probe fails.
    d.probe = [kept = std::make_shared<std::optional<client::McpClient>>(),
               port = cx.s.shared.daemons](std::stop_token stop) -> Result<nlohmann::json> {
        if (!*kept) {
            auto made = client::to_result(port->get());
            if (!made) return fail(made.error().message(), kClientUnavailable);
            auto c = std::move(*made);
            c.keep_proof();
            *kept = std::move(c);
        }
        auto r = client::to_result(
            (*kept)->stoppable(std::move(stop)).post_json(api::routes::post_inline_focus_frame, api::record_to_json(api::FocusFrameRequest{.identity = true})));
        if (!r) kept->reset();
        return r;
    };
    d.idle_for = [&cx]() -> std::optional<std::chrono::milliseconds> {
        auto s = cx.desktop_services();
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return std::chrono::milliseconds(platform::ticks_since(*last, s->input->tick_count()));
    };
    d.hand_over = [&cx](QuibPress press, std::int32_t pid) { quib_press(cx, press, pid); };
    // While a dictation session runs the quib takes its dictation shape.
    d.dictation_active = [&cx] { return cx.s.dictation.engine && cx.s.dictation.engine->session_active(); };
    d.workers = &cx.s.shared.workers;
    cx.s.quib.quib = std::make_unique<FieldQuib>(std::move(d));

    // The window: see-through, on top, never taking the keyboard.
    run_on_main([&cx] {
        cx.s.shared.host->preload_window(field_helper_window(kWindowLabel, "/caret-quib", kQuibWidth, kQuibHeight));
        if (!cx.s.shared.host->has_window(kWindowLabel))
            log::get("tarnwick_lib::field_quib").warn("field quib: window create failed: the window could not be made");
        install_focus_hook(cx);
    });

    register_field_quib_commands(cx);
}

// Started after the dictation engine is made: the loop asks it on every round.
void start_field_quib_tracking(AppContext& cx) {
    if (!cx.s.quib.quib) return;
    cx.s.shared.workers.spawn("field quib tracker", [&cx](std::stop_token stop) { cx.s.quib.quib->track(stop); });
}

void wake_quib_on_dictation_event(AppContext& cx, const std::string& event) {
    if (event != "tarnwick:transcription-start" && event != "tarnwick:transcription-stop") return;
    if (cx.s.quib.quib) cx.s.quib.quib->wake();
}

// Focus changes wake the quib's loop at once; without them it looks every
// few hundred milliseconds.
void install_focus_hook(AppContext& cx) {
    auto w = platform::linux_backend::listen_for_focus_changes([&cx] {
        if (cx.s.quib.quib) cx.s.quib.quib->wake();
    });
    if (!w) {
        log::get("tarnwick_lib::field_quib").warn("field quib: focus hook install failed — polling only ({})", w.error().message());
        return;
    }
    cx.s.quib.focus_events = std::move(*w);
    if (cx.s.quib.quib) cx.s.quib.quib->hear_focus_events();
}

// A press on the quib: a tap as a tap of the rewrite key (a second one
// within 450 ms opens the edit pad), a hold or the pen as a hold.
void quib_press(AppContext& cx, field_quib::QuibPress press, std::int32_t pid) {
    if (!cx.s.rewriting.gestures) return;
    if (press != field_quib::QuibPress::Tap) {
        cx.s.rewriting.gestures->handle_hold("field_quib");
        return;
    }
    cx.s.rewriting.gestures->handle_tap("field_quib", [&cx, pid](const std::shared_ptr<inline_rewrite::TapToken>& token) {
        start_quib_rewrite(cx, pid, token);
    });
}

// The click went to the quib's window, which never takes the keyboard, but
// the rewrite reads and writes the focused field: it starts only once the
// field the quib stood beside holds the focus again, and not when a second
// tap superseded this one meanwhile.
void start_quib_rewrite(AppContext& cx, std::int32_t pid, std::shared_ptr<inline_rewrite::TapToken> token) {
    cx.s.quib.quib->quib_run_started();
    const bool started = cx.s.shared.workers.spawn("field quib tap", [&cx, pid, token](std::stop_token stop) {
        const auto qlog = log::get("tarnwick_lib::field_quib");
        const auto focused_pid = [daemons = cx.s.shared.daemons]() -> std::int32_t {
            auto c = daemons->get();
            if (!c) return 0;
            auto f = c->post_json(api::routes::post_inline_focus_frame, api::record_to_json(api::FocusFrameRequest{.identity = true}), std::chrono::seconds(2));
            return f ? api::read_focus_frame(*f).pid : 0;
        };
        const auto outcome =
            field_quib::wait_for_refocus(focused_pid, pid, [token] { return token && token->superseded(); }, stop);
        if (outcome == field_quib::Refocus::Superseded) {
            qlog.info("field quib: the tap was superseded by a second one — no rewrite");
        } else if (outcome == field_quib::Refocus::NotRefocused) {
            qlog.info("field quib: the field did not hold the focus again — no rewrite");
        } else {
            // As a press of the key: the sign-in check, the busy notice to
            // the tutorial; the quib's shield lasts until the run ends.
            const auto admit = [token](std::uint64_t number) { return !token || token->attach(number); };
            if (cx.s.rewriting.sessions->trigger("field_quib", admit, [&cx] { cx.s.quib.quib->quib_run_ended(); })) return;
        }
        cx.s.quib.quib->quib_run_ended();
    });
    if (!started) cx.s.quib.quib->quib_run_ended();
}

}  // namespace tarnwick::gui
