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

namespace {

// Focus changes wake the quib's loop at once; without them it looks every
// few hundred milliseconds.
void install_focus_hook(QuibState& q) {
    auto w = platform::linux_backend::listen_for_focus_changes([&q] {
        if (q.quib) q.quib->wake();
    });
    if (!w) {
        log::get("tarnwick_lib::field_quib").warn("field quib: focus hook install failed — polling only ({})", w.error().message());
        return;
    }
    q.focus_events = std::move(*w);
    if (q.quib) q.quib->hear_focus_events();
}

// The click went to the quib's window, which never takes the keyboard, but
// the rewrite reads and writes the focused field: it starts only once the
// field the quib stood beside holds the focus again, and not when a second
// tap superseded this one meanwhile.
void start_quib_rewrite(SharedServices& sv, QuibState& q, const RewriteState& rewriting, std::int32_t pid,
                        std::shared_ptr<inline_rewrite::TapToken> token) {
    q.quib->quib_run_started();
    const bool started = sv.workers.spawn("field quib tap", [&sv, &q, &rewriting, pid, token](std::stop_token stop) {
        const auto qlog = log::get("tarnwick_lib::field_quib");
        const auto focused_pid = [daemons = sv.daemons]() -> std::int32_t {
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
            if (rewriting.sessions->trigger("field_quib", admit, [&q] { q.quib->quib_run_ended(); })) return;
        }
        q.quib->quib_run_ended();
    });
    if (!started) q.quib->quib_run_ended();
}

// A press on the quib: a tap as a tap of the rewrite key (a second one
// within 450 ms opens the edit pad), a hold or the pen as a hold.
void quib_press(SharedServices& sv, QuibState& q, const RewriteState& rewriting, field_quib::QuibPress press, std::int32_t pid) {
    if (!rewriting.gestures) return;
    if (press != field_quib::QuibPress::Tap) {
        rewriting.gestures->handle_hold("field_quib");
        return;
    }
    rewriting.gestures->handle_tap("field_quib", [&sv, &q, &rewriting, pid](const std::shared_ptr<inline_rewrite::TapToken>& token) {
        start_quib_rewrite(sv, q, rewriting, pid, token);
    });
}

// The loop's look at the focused field: it keeps its daemon client, with
// the listener's proof, until a probe fails.
auto focus_probe(const SharedServices& sv) {
    return [kept = std::make_shared<std::optional<client::McpClient>>(),
            port = sv.daemons](std::stop_token stop) -> Result<nlohmann::json> {
        if (!*kept) {
            auto made = client::to_result(port->get());
            if (!made) return fail(made.error().message(), field_quib::kClientUnavailable);
            auto c = std::move(*made);
            c.keep_proof();
            *kept = std::move(c);
        }
        auto r = client::to_result(
            (*kept)->stoppable(std::move(stop)).post_json(api::routes::post_inline_focus_frame, api::record_to_json(api::FocusFrameRequest{.identity = true})));
        if (!r) kept->reset();
        return r;
    };
}

}  // namespace

// Only wire_field_quib finishes the quib part: it alone makes the token.
template <>
class Finish<Part::quib> {
    friend decltype(wire_field_quib) wire_field_quib;
    static Ready<Part::quib> done() { return {}; }
};

Ready<Part::quib> wire_field_quib(SharedServices& sv, QuibState& q, const QuibPeers& peers,
                                  After<Part::host, Part::onboarding>) {
    using namespace field_quib;
    const auto qlog = log::get("tarnwick_lib::field_quib");
    q.page = sv.pages.has_page("/caret-quib");
    if (!q.page) {
        qlog.info("field quib: the front-end has no quib page; the quib is off");
        return Finish<Part::quib>::done();
    }
    QuibDeps d;
    d.windows = [&sv]() -> WindowControl* { return sv.host ? sv.host->windows() : nullptr; };
    d.emit = [&sv](const std::string& event, const nlohmann::json& payload) {
        if (sv.host) sv.host->emit(event, payload, kWindowLabel);
    };
    d.analytics = [&sv](const std::string& name) { record_event(sv, name, nlohmann::json::object()); };
    d.onboarding_complete = onboarding_complete(peers.onboarding);
    d.model_access = [gate = sv.gate] { return !gate->needs_sign_in(); };
    d.rewrite_running = [&rewriting = peers.rewriting] { return rewriting.sessions && rewriting.sessions->active(); };
    d.edit_open = [&edit = peers.edit] { return edit.pad && edit.pad->is_open(); };
    d.probe = focus_probe(sv);
    d.idle_for = [&sv]() -> std::optional<std::chrono::milliseconds> {
        auto s = desktop_services(sv);
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return std::chrono::milliseconds(platform::ticks_since(*last, s->input->tick_count()));
    };
    d.hand_over = [&sv, &q, &rewriting = peers.rewriting](QuibPress press, std::int32_t pid) {
        quib_press(sv, q, rewriting, press, pid);
    };
    // While a dictation session runs the quib takes its dictation shape.
    d.dictation_active = [&dictation = peers.dictation] { return dictation.engine && dictation.engine->session_active(); };
    d.workers = &sv.workers;
    q.quib = std::make_unique<FieldQuib>(std::move(d));

    // The window: see-through, on top, never taking the keyboard. Its page
    // loads the first time the quib is shown beside a field (the quib waits
    // for the page's ready to fade in): a page loaded at start held memory
    // in the one page process for a user who may never meet the quib.
    run_on_main([&sv, &q] {
        sv.host->create_window(field_helper_window(kWindowLabel, "/caret-quib", kQuibWidth, kQuibHeight));
        if (!sv.host->has_window(kWindowLabel))
            log::get("tarnwick_lib::field_quib").warn("field quib: window create failed: the window could not be made");
        install_focus_hook(q);
    });

    // The quib page's commands.
    field_quib::register_quib_commands(sv.commands, [&q] { return q.quib.get(); });
    return Finish<Part::quib>::done();
}

// Started after the dictation engine is made: the loop asks it on every round.
void start_field_quib_tracking(SharedServices& sv, QuibState& q, const DictationState& /*made by wire_dictation*/,
                               After<Part::quib, Part::dictation>) {
    if (!q.quib) return;
    sv.workers.spawn("field quib tracker", [&q](std::stop_token stop) { q.quib->track(stop); });
}

void wake_quib_on_dictation_event(const QuibState& q, const std::string& event) {
    if (event != "tarnwick:transcription-start" && event != "tarnwick:transcription-stop") return;
    if (q.quib) q.quib->wake();
}

}  // namespace tarnwick::gui
