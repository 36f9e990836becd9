// The inline rewrite: its sessions, the caret overlay, the model side, the
// rewrite key's poller and gestures, and the fallback chord.
#include <nlohmann/json.hpp>
#include <stop_token>
#include "gui/app/context.h"

#include <filesystem>
#include <fstream>
#include "core/account/auth.h"
#include "core/account/listener_proof.h"
#include "core/desktop/errors.h"
#include "core/settings/config.h"
#include "core/writing/style_checks.h"
#include "gui/account/model_gate.h"
#include "gui/client/factory.h"
#include "gui/client/health.h"
#include "gui/client/mcp_client.h"
#include "gui/client/records.h"
#include "gui/commands/args.h"
#include "gui/companion/panel.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/field_quib/quib.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/host/global_keys.h"
#include "gui/host/webview_host.h"
#include "gui/inline/caret_overlay.h"
#include "gui/inline/chord_release.h"
#include "gui/shell/desktop_keys.h"
#include "gui/inline/fallback_chord.h"
#include "gui/inline/key_gestures.h"
#include "gui/inline/model_call.h"
#include "gui/inline/rewrite_session.h"
#include "gui/inline/voice_samples.h"
#include "gui/onboarding/profile.h"
#include "gui/onboarding/state.h"
#include "gui/rewrite/connection_prewarm.h"
#include "gui/rewrite/learn_input.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/rewrite/succession.h"
#include "gui/rewrite/trace.h"
#include "gui/settings/source.h"
#include "gui/shell/app_info.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/usage_stats.h"
#include "gui/sidecar/failure_report.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui {

// A window that sits at another program's field: see-through, on top, out
// of the taskbar, never taking the keyboard.
WindowConfig field_helper_window(const std::string& label, const std::string& route, int width, int height) {
    WindowConfig c;
    c.label = label;
    c.route = route;
    c.title = kProductName;
    c.width = width;
    c.height = height;
    c.resizable = false;
    c.skip_taskbar = true;
    c.transparent = true;
    c.decorations = false;
    c.keep_above = true;
    c.focus = false;
    c.focusable = false;
    return c;
}

// The caret overlay's windows, made on demand and never destroyed, and the
// commands of its page.
void make_caret_overlay(AppContext& cx) {
    using namespace inline_rewrite;
    // The caret overlay's windows, made on demand and never destroyed.
    OverlayDeps od;
    od.create_window = [&cx](const std::string& label) {
        if (!cx.s.rewriting.caret_page) return false;
        auto make = [&cx, label] {
            cx.s.shared.host->preload_window(field_helper_window(label, "/caret", kOverlayWidth, kOverlayHeight));
            return cx.s.shared.host->has_window(label);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    od.windows = [&cx]() -> WindowControl* { return cx.s.shared.host ? cx.s.shared.host->windows() : nullptr; };
    od.emit = [&cx](const std::string& event, const nlohmann::json& payload, const std::string& label) {
        if (cx.s.shared.host) cx.s.shared.host->emit(event, payload, label);
    };
    od.cancel_session = [&cx](std::uint64_t session) {
        if (cx.s.rewriting.sessions) cx.s.rewriting.sessions->cancel(session);
    };
    od.cue_start = [sounds = cx.s.shared.sounds] { sounds->send({sfx::SfxCommand::Kind::LoadingStart}); };
    od.cue_finish = [sounds = cx.s.shared.sounds](bool delivered) {
        sounds->send({sfx::SfxCommand::Kind::LoadingStop, delivered});
    };
    od.workers = &cx.s.shared.workers;
    cx.s.rewriting.caret = std::make_unique<CaretOverlay>(std::move(od));
    register_command(cx.s.shared.commands, "caret_overlay_ready", [&cx](const nlohmann::json&, CommandContext& ctx) -> Result<nlohmann::json> {
        cx.s.rewriting.caret->mark_ready(ctx.window_label);
        return nullptr;
    });
    register_command(cx.s.shared.commands, "caret_overlay_cancel", [&cx](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const auto id = TW_TRY(args::integer(a, ctx, "sessionId"));
        if (id < 0) return fail("invalid args `sessionId` for command `caret_overlay_cancel`: expected a non-negative integer");
        cx.s.rewriting.caret->cancel(static_cast<std::uint64_t>(id));
        return nullptr;
    });
}

// The rewrite's daemon calls: every one shares one kept listener proof.
void bind_rewrite_daemon_calls(AppContext& cx, inline_rewrite::SessionServices& sv) {
    using namespace inline_rewrite;
    const auto proof = cx.s.rewriting.inline_proof;
    const auto port = cx.s.shared.daemons;
    sv.wait_daemon_ready = [proof, port](std::chrono::milliseconds d) {
        if (auto c = port->get_with_proof(proof)) (void)client::wait_until_ready(*c, d);
    };
    sv.read_field = [proof, port](bool local, bool cached) -> client::ClientResult<client::InlineRead> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return client::read_inline_field(*c, local, cached);
    };
    sv.fast_read = [proof, port](std::stop_token stop) -> client::ClientResult<client::InlineRead> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        auto r = c->stoppable(std::move(stop)).post_json(api::routes::post_inline_read_fast, nlohmann::json::object(), std::chrono::seconds(15));
        if (!r) return std::unexpected(r.error());
        return client::read_inline_read(*r);
    };
    sv.daemon_post = [proof, port](const api::Route& route, const nlohmann::json& body) -> client::ClientResult<nlohmann::json> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return c->post_json(route, body, std::chrono::seconds(15));
    };
    sv.restore_dictation_target = [proof, port]() -> client::ClientResult<client::DictationFocus> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return client::focus_dictation_target(*c);
    };
    bind_target_release(sv, cx.s.shared.workers, [proof, port] { return port->get_with_proof(proof); });
    sv.follow_overlay = [&cx, proof, port](std::uint64_t session, std::uint64_t target) {
        cx.s.shared.workers.spawn("caret overlay follow", [&cx, proof, port, session, target](std::stop_token stop) {
            cx.s.rewriting.caret->follow(session, target, [proof, port](std::uint64_t t) -> client::ClientResult<client::TargetFrame> {
                auto c = port->get_with_proof(proof);
                if (!c) return std::unexpected(c.error());
                return client::fetch_target_frame(*c, t);
            }, stop);
        });
    };
    sv.capture_trace = [&cx, proof, port](rewrite::RewriteRecord record, bool capture_excluded) {
        auto text = rewrite::trace_capture_text(std::move(record), config::is_e2e_mode(), capture_excluded);
        if (!text) return;
        if (auto c = port->get_with_proof(proof)) rewrite::post_trace_record(cx.s.shared.workers, *c, std::move(*text));
    };
}

// Where a signed-out user's press leads: to the sign-in, or to the companion
// when a session appeared since.
std::function<void()> sign_in_prompt(AppContext& cx) {
    return [&cx] {
        run_on_main([&cx] {
            if (cx.s.shared.gate->needs_sign_in()) cx.apply_signed_out_state();
            else cx.show_companion();
        });
    };
}

// Warms the model's connection (at most once a while) for a run about to start.
std::function<void()> model_prewarm(AppContext& cx) {
    return [&cx] {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (cx.s.rewriting.llm_prewarm->claim(now))
            cx.s.shared.workers.spawn("inline model prewarm", [&cx] {
                if (auto cfg = cx.s.shared.settings_source->load())
                    rewrite::prewarm_model_connection(cx.s.rewriting.model_side->llm_cache(), *cfg);
            });
    };
}

// Whether a press may start a rewrite, and the keys and state it reads.
void bind_rewrite_gates(AppContext& cx, inline_rewrite::SessionServices& sv) {
    using namespace inline_rewrite;
    sv.onboarding_complete = cx.onboarding_complete();
    sv.tutorial_active = [&cx] { return cx.s.onboarding.store->tutorial_active.load(); };
    // Asked at every press: a sign-in or sign-out since the start counts.
    sv.signed_in = [&cx] { return !cx.s.shared.gate->needs_sign_in(); };
    sv.show_sign_in = sign_in_prompt(cx);
    sv.e2e_mode = [] { return config::is_e2e_mode(); };
    sv.rewrite_key = [keys = cx.s.controls.keys] { return std::optional<std::uint8_t>(keys->effective_modifier_key()); };
    sv.dictation_recording = [&cx] { return cx.s.dictation.engine && cx.s.dictation.engine->recording(); };
    sv.edit_closed_recently = [&cx] { return cx.s.edit.pad && cx.s.edit.pad->left_by_pad(std::chrono::milliseconds(1500)); };
    sv.quib_shield_clicks = [&cx]() -> std::uint64_t { return cx.s.quib.quib ? cx.s.quib.quib->shield_clicks() : 0; };
    sv.owner = [] {
        auto session = auth::load_session();
        return session ? session->user_id : std::string();
    };
    sv.app_version = kVersion;
}

// What a rewrite shows: messages, events, the caret overlay, the quib and
// the companion chat.
void bind_rewrite_surfaces(AppContext& cx, inline_rewrite::SessionServices& sv) {
    using namespace inline_rewrite;
    sv.notice = [hub = cx.s.shared.messages](const std::string& text, const std::string& source) { hub->post(text, source); };
    sv.labelled_message = [hub = cx.s.shared.messages](const std::string& label, const std::string& text) { hub->post(text, label); };
    sv.emit = [&cx](const std::string& event, const nlohmann::json& payload) { cx.s.shared.host->emit(event, payload); };
    // The edit pad's own runs report their steps to the pad alone.
    sv.edit_progress = [&cx](std::uint64_t generation, const std::string& stage, std::optional<std::string> scope) {
        if (cx.s.shared.host)
            cx.s.shared.host->emit("tarnwick:edit-progress",
                           {{"generation", generation}, {"stage", stage}, {"scope", scope ? nlohmann::json(*scope) : nullptr}},
                           edit_mode::kPadLabel);
    };
    sv.show_overlay = [&cx](std::uint64_t session, const CaretAnchor& anchor, const std::string& status) {
        cx.s.rewriting.caret->show(session, anchor, status);
    };
    sv.fade_overlay = [&cx](std::uint64_t session, bool delivered) { cx.s.rewriting.caret->fade_out(session, delivered); };
    sv.move_overlay = [&cx](std::uint64_t session, const CaretAnchor& anchor) {
        cx.s.rewriting.caret->move_to_caret(session, anchor, true);
    };
    // A rewrite that starts hides the quib fast: the rewrite's pill takes over.
    sv.dismiss_quib = [&cx] {
        if (cx.s.quib.quib) cx.s.quib.quib->dismiss_pending(true);
    };
    // A press outside any text field opens the companion chat (with the
    // selection, kept private for a window the capture excludes); a press in
    // our own window puts it back at its edge, peeking.
    sv.open_chat = [&cx](std::optional<std::string> attachment, bool capture_excluded, const std::string& trigger) {
        if (cx.s.companion.panel) cx.s.companion.panel->open_chat(attachment, capture_excluded, trigger);
    };
    sv.close_chat = [&cx] {
        if (!cx.s.companion.panel) return;
        if (auto r = cx.s.companion.panel->apply_state("peek"); !r)
            log::get("tarnwick_lib::inline").warn("inline rewrite: toggle close failed: {}", r.error().message());
    };
}

// What a rewrite records: analytics, uses, voice samples, and the notices
// that follow a rewrite.
void bind_rewrite_records(AppContext& cx, inline_rewrite::SessionServices& sv) {
    using namespace inline_rewrite;
    sv.analytics = cx.capture();
    sv.exception = [&cx](const std::string& name, const std::string& message, const nlohmann::json& props) {
        sidecar::capture_exception([&cx](const std::string& e, const nlohmann::json& p) { cx.record_event(e, p); }, name,
                                   message, props);
    };
    sv.record_use = [&cx](const std::string& app, std::optional<std::string> domain, const std::string& mode) {
        client::record_inline_rewrite(cx.s.shared.workers, cx.s.shared.daemons, app, std::move(domain), mode);
    };
    sv.record_voice_samples = [&cx](const client::FocusedField& field) {
        cx.s.shared.workers.spawn("chat voice samples", [&cx, field, settings = cx.s.shared.settings_source] {
            if (auto cfg = settings->load())
                (void)voice_samples::record_voice_sample(field, *cfg, cx.s.rewriting.model_side->successions(),
                                                         std::chrono::system_clock::now());
        });
    };
    sv.app_data = cx.s.shared.app_data;
    sv.notices.app_data = cx.s.shared.app_data;
    sv.notices.onboarding_complete = sv.onboarding_complete;
    sv.notices.tutorial_active = sv.tutorial_active;
    sv.notices.dictation_enabled = [d = cx.s.dictation.on_off] { return d->enabled(); };
    sv.notices.dictation_key = [d = cx.s.dictation.on_off] { return d->trigger_key(); };
    sv.notices.rewrite_key = sv.rewrite_key;
    sv.notices.message = [hub = cx.s.shared.messages](const std::string& text) { hub->post(text, "inline"); };
    sv.notices.analytics = sv.analytics;
    sv.notices.attempt_id = [&cx] { return cx.s.onboarding.store->get().attempt_id; };
    sv.notices.rewrite_total = [folder = cx.s.shared.app_data, hub = cx.s.shared.messages](std::uint32_t total) {
        onboarding::maybe_ask_profile(folder, total, [hub](const std::string& text) { hub->post(text, "team"); });
    };
    if (auto cfg = cx.s.shared.settings_source->load()) sv.service_domain = errors::domain_of(cfg->account_service_base_url);
}

// The model of the rewrite: its connection warmed, whether it may run, and
// the model side (gui/rewrite) bound to the sessions.
void bind_rewrite_model(AppContext& cx, inline_rewrite::SessionServices& sv) {
    using namespace inline_rewrite;
    const auto proof = cx.s.rewriting.inline_proof;
    const auto port = cx.s.shared.daemons;
    sv.prewarm_model = model_prewarm(cx);
    sv.has_model = [settings = cx.s.shared.settings_source] {
        auto cfg = settings->load();
        return cfg && cfg->llm_api_key.has_value();
    };
    sv.model_blocked = [gate = cx.s.shared.gate] { return gate->blocked_reason(); };
    ModelSideBinding mb;
    mb.daemon = [proof, port] { return port->get_with_proof(proof); };
    mb.config = cx.s.shared.settings_source->reader();
    mb.caret_status = [&cx](std::uint64_t session, const std::string& text) { cx.s.rewriting.caret->set_status(session, text); };
    mb.delivered = [&cx](const ModelCall& call) {
        cx.s.shared.usage->record(call.edit_instruction ? usage_stats::UsageKind::Edit : usage_stats::UsageKind::Rewrite);
    };
    bind_model_side(sv, *cx.s.rewriting.model_side, std::move(mb));
}

// The rewrite key: a tap of the chosen modifier, timed by the desktop's own
// key events (sampled every 16 ms where it gives none).
void start_rewrite_key_poll(AppContext& cx) {
    using namespace inline_rewrite;
    auto inputs = [&cx] {
        PollInputs in;
        in.inline_key = static_cast<ModifierKey>(cx.s.controls.keys->effective_modifier_key());
        in.inline_enabled = cx.s.controls.keys->modifier_enabled.load();
        in.tutorial_active = cx.s.onboarding.store->tutorial_active.load();
        // With dictation on, a hold of the rewrite key listens for a spoken
        // instruction (unless the dictation key is that same key).
        in.voice_enabled = cx.s.dictation.on_off->enabled();
        in.dictation_key = static_cast<ModifierKey>(cx.s.dictation.on_off->trigger_key());
        in.recorder_running = cx.s.controls.recording->recording.load();
        in.recorder_settling = cx.s.controls.recording->ended.load();
        return in;
    };
    cx.s.shared.workers.spawn("inline-rewrite-key-poll", [&cx, inputs](std::stop_token stop) {
        auto desktop = cx.desktop_services();
        if (!desktop || !desktop->input) {
            log::get("tarnwick_lib::inline").warn("the rewrite key is off: this desktop session gives no key state");
            // Said once to the user, with the way in this desktop gives.
            if (auto notice = wayland_keys_notice_here(); notice && cx.s.shared.messages) {
                const auto told = cx.s.shared.app_data / "wayland-keys-told";
                std::error_code ec;
                if (!std::filesystem::exists(told, ec))
                    cx.s.shared.messages->post(*notice, std::string("inline"), std::nullopt, std::nullopt,
                                        [told] { std::ofstream(told) << "1\n"; });
            }
            return;
        }
        // A key or button after a rest also wakes the field quib's loop,
        // which rests while the user is away.
        InputKeySource keys(desktop->input, [&cx] {
            if (cx.s.quib.quib) cx.s.quib.quib->wake();
        });
        cx.s.rewriting.key_following = true;
        // Each poll tells the gestures how far the keys have been handled,
        // which ends a tap's double-tap window (the poll goes on looking
        // until then).
        run_modifier_poll(
            stop, keys, inputs, [&cx] { cx.s.controls.recording->ended = false; },
            [&cx, inputs](const KeyEvent& e) { cx.s.rewriting.sessions->on_key_event(e, inputs()); },
            [&cx](PollTime handled) { return cx.s.rewriting.sessions->keys_handled_through(handled); });
    });
}

// The model side (gui/rewrite): the context fetches started before the
// read, the orchestrator and the delivery into the field.
void make_model_side(AppContext& cx) {
    using namespace inline_rewrite;
    auto md = model_side_deps(cx.s.shared.workers, cx.s.shared.data_folder,
                              cx.capture());
    if (config::is_e2e_mode()) md.services.test_prompts = cx.s.tests.prompts.get();
    md.services.learn_explicit = [&cx](const client::FocusedField& field, std::string record, std::string final_text) {
        cx.s.shared.workers.spawn("inline style learn", [&cx, field, record = std::move(record),
                                                 final_text = std::move(final_text)] {
            auto in = rewrite::learn_input(cx.s.shared.settings_source->load(), cx.s.rewriting.model_side->llm_cache(), *cx.s.shared.daemons);
            if (!in) return;
            cx.s.rewriting.learner->learn_style(rewrite::instruction_lesson(std::move(*in), field, record, final_text));
        });
    };
    cx.s.rewriting.model_side = std::make_unique<rewrite::ModelSide>(std::move(md));
}

void wire_rewrite(AppContext& cx) {
    using namespace inline_rewrite;
    const auto ilog = log::get("tarnwick_lib::inline");
    make_caret_overlay(cx);

    SessionServices sv;
    bind_rewrite_daemon_calls(cx, sv);
    bind_rewrite_gates(cx, sv);
    bind_rewrite_surfaces(cx, sv);
    bind_rewrite_records(cx, sv);
    make_model_side(cx);
    wire_rewrite_learning(cx);
    bind_rewrite_model(cx, sv);
    cx.s.rewriting.sessions = std::make_unique<RewriteSessions>(std::move(sv), cx.s.shared.workers);
    // The first overlay window, made by the main loop once it runs.
    run_on_main([&cx] { cx.s.rewriting.caret->prewarm(); });

    start_rewrite_key_poll(cx);
    ilog.info("registered inline rewrite shortcuts: configurable modifier-key poll");
}

// The gestures of the rewrite key and the quib, over the rewrite sessions
// (joined to them in gui/inline), with the edit pad and dictation.
void wire_key_gestures(AppContext& cx) {
    using namespace inline_rewrite;
    GestureDeps g;
    g.onboarding_complete = cx.onboarding_complete();
    g.edit_open = [&cx] { return cx.s.edit.pad && cx.s.edit.pad->is_open(); };
    g.open_edit = [&cx](const std::string& trigger) {
        if (cx.s.edit.pad) cx.s.edit.pad->open(trigger);
        else log::get("tarnwick_lib::inline").info("inline: edit mode asked by {} — the edit pad has no page", trigger);
    };
    g.close_edit = [&cx](const std::string& reason) {
        if (cx.s.edit.pad) cx.s.edit.pad->close(reason);
    };
    g.edit_tap_as_enter = [&cx] {
        if (cx.s.edit.pad) cx.s.edit.pad->tap_as_enter();
    };
    g.signed_in = [&cx] { return cx.signed_in(); };
    g.show_sign_in = sign_in_prompt(cx);
    g.prewarm_model = model_prewarm(cx);
    // With dictation on, a hold of the key listens for a spoken instruction:
    // for the field (a rewrite with it) or, while the pad is open, for the pad.
    g.voice_hold = [&cx](bool standalone) {
        auto engine = cx.s.dictation.engine;
        if (!engine || engine->recording() || (cx.s.rewriting.sessions && cx.s.rewriting.sessions->active())) return;
        engine->begin_voice_hold(standalone);
    };
    g.key_held = [&cx](ModifierKey key) {
        const auto desktop = cx.desktop_services();
        if (!desktop || !desktop->input) return true;
        const platform::Key k = modifier_platform_key(key);
        const auto down = desktop->input->keys_down(std::span<const platform::Key>(&k, 1));
        return !down.empty() && down[0];
    };
    g.voice_or_rewrite_active = [&cx] {
        return (cx.s.dictation.engine && cx.s.dictation.engine->recording()) || (cx.s.rewriting.sessions && cx.s.rewriting.sessions->active());
    };
    g.voice_key_released = [&cx] {
        if (auto engine = cx.s.dictation.engine)
            cx.s.shared.workers.spawn("dictation voice release", [engine] { engine->end_voice_hold(); });
    };
    g.cancel_voice = [&cx](const std::string& reason) {
        if (auto engine = cx.s.dictation.engine) engine->cancel_hold(reason);
    };
    g.workers = &cx.s.shared.workers;
    cx.s.rewriting.gestures = make_key_gestures(*cx.s.rewriting.sessions, std::move(g));
}

void rewrite_from_shortcut(AppContext& cx, const std::string& trigger) {
    if (!cx.s.rewriting.sessions) return;
    // With the edit pad open the shortcut is the pad's Enter: it sends the
    // instruction typed there (or closes an empty pad).
    if (cx.s.edit.pad && cx.s.edit.pad->is_open()) {
        log::get("tarnwick_lib::inline").info("inline {}: edit mode open — acting as Enter (send or close)", trigger);
        cx.s.edit.pad->tap_as_enter();
        return;
    }
    // On X a desktop-wide shortcut holds the keyboard until its keys are
    // up, and the program in front sees its focus leave meanwhile: the
    // rewrite reads the field once the shortcut's keys are released (the
    // chord's own letter too). A session without key state has nothing to
    // wait on.
    cx.s.shared.workers.spawn("inline " + trigger, [&cx, trigger](std::stop_token stop) {
        if (auto desktop = cx.desktop_services(); desktop && desktop->input) {
            ShortcutChord held;
            if (trigger == "shortcut_chord" && cx.s.rewriting.chord) held = cx.s.rewriting.chord->current();
            else held.key.clear();
            const auto keys = inline_rewrite::chord_release_keys(held);
            const auto down = [input = desktop->input](const std::vector<platform::Key>& k) { return input->keys_down(k); };
            if (!inline_rewrite::wait_for_chord_release(down, keys, stop)) return;
        }
        cx.s.rewriting.sessions->trigger(trigger);
    });
}

void wire_fallback_chord(AppContext& cx) {
    // A press asks for an inline rewrite, unless the pages switched the
    // chord off; the program starts without it when the desktop refuses it.
    cx.s.rewriting.chord = std::make_shared<FallbackChord>(make_x11_global_shortcuts(), [&cx] {
        if (!cx.s.controls.keys->chord_enabled || !cx.s.rewriting.sessions) return;
        rewrite_from_shortcut(cx, "shortcut_chord");
    });
    if (auto r = cx.s.rewriting.chord->register_chord(cx.s.rewriting.chord->current()); !r) {
        app_log().warn("failed to register inline rewrite shortcuts: {}", r.error().message());
    } else {
        log::get("tarnwick_lib::inline").info("registered inline rewrite shortcut: configurable fallback chord");
    }
}

}  // namespace tarnwick::gui
