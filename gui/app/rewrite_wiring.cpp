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
#include "gui/account/signed_in.h"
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
void make_caret_overlay(SharedServices& sv, RewriteState& rw) {
    using namespace inline_rewrite;
    // The caret overlay's windows, made on demand and never destroyed.
    OverlayDeps od;
    od.create_window = [&sv, &rw](const std::string& label) {
        if (!rw.caret_page) return false;
        // The window is made now, its page loaded when the pill first shows
        // (the pill's first status waits for the page's ready): the window
        // made at start costs no page until a rewrite runs.
        auto make = [&sv, label] {
            sv.host->create_window(field_helper_window(label, "/caret", kOverlayWidth, kOverlayHeight));
            return sv.host->has_window(label);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    od.windows = [&sv]() -> WindowControl* { return sv.host ? sv.host->windows() : nullptr; };
    od.emit = [&sv](const std::string& event, const nlohmann::json& payload, const std::string& label) {
        if (sv.host) sv.host->emit(event, payload, label);
    };
    od.cancel_session = [&rw](std::uint64_t session) {
        if (rw.sessions) rw.sessions->cancel(session);
    };
    od.cue_start = [sounds = sv.sounds] { sounds->send({sfx::SfxCommand::Kind::LoadingStart}); };
    od.cue_finish = [sounds = sv.sounds](bool delivered) {
        sounds->send({sfx::SfxCommand::Kind::LoadingStop, delivered});
    };
    od.workers = &sv.workers;
    rw.caret = std::make_unique<CaretOverlay>(std::move(od));
    register_command(sv.commands, "caret_overlay_ready", [&rw](const nlohmann::json&, CommandContext& ctx) -> Result<nlohmann::json> {
        rw.caret->mark_ready(ctx.window_label);
        return nullptr;
    });
    register_command(sv.commands, "caret_overlay_cancel", [&rw](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const auto id = TW_TRY(args::integer(a, ctx, "sessionId"));
        if (id < 0) return fail("invalid args `sessionId` for command `caret_overlay_cancel`: expected a non-negative integer");
        rw.caret->cancel(static_cast<std::uint64_t>(id));
        return nullptr;
    });
}

// The rewrite's daemon calls: every one shares one kept listener proof.
void bind_rewrite_daemon_calls(SharedServices& sv, RewriteState& rw, inline_rewrite::SessionServices& ss) {
    using namespace inline_rewrite;
    const auto proof = rw.inline_proof;
    const auto port = sv.daemons;
    ss.wait_daemon_ready = [proof, port](std::chrono::milliseconds d) {
        if (auto c = port->get_with_proof(proof)) (void)client::wait_until_ready(*c, d);
    };
    ss.read_field = [proof, port](bool local, bool cached) -> client::ClientResult<client::InlineRead> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return client::read_inline_field(*c, local, cached);
    };
    ss.fast_read = [proof, port](std::stop_token stop) -> client::ClientResult<client::InlineRead> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        auto r = c->stoppable(std::move(stop)).post_json(api::routes::post_inline_read_fast, nlohmann::json::object(), std::chrono::seconds(15));
        if (!r) return std::unexpected(r.error());
        return client::read_inline_read_fast(*r);
    };
    ss.daemon_post = [proof, port](const api::Route& route, const nlohmann::json& body) -> client::ClientResult<nlohmann::json> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return c->post_json(route, body, std::chrono::seconds(15));
    };
    ss.restore_dictation_target = [proof, port]() -> client::ClientResult<client::DictationFocus> {
        auto c = port->get_with_proof(proof);
        if (!c) return std::unexpected(c.error());
        return client::focus_dictation_target(*c);
    };
    bind_target_release(ss, sv.workers, [proof, port] { return port->get_with_proof(proof); });
    ss.follow_overlay = [&sv, &rw, proof, port](std::uint64_t session, std::uint64_t target) {
        sv.workers.spawn("caret overlay follow", [&rw, proof, port, session, target](std::stop_token stop) {
            rw.caret->follow(session, target, [proof, port](std::uint64_t t) -> client::ClientResult<client::TargetFrame> {
                auto c = port->get_with_proof(proof);
                if (!c) return std::unexpected(c.error());
                return client::fetch_target_frame(*c, t);
            }, stop);
        });
    };
    ss.capture_trace = [&sv, proof, port](rewrite::RewriteRecord record, bool capture_excluded) {
        auto text = rewrite::trace_capture_text(std::move(record), config::is_e2e_mode(), capture_excluded);
        if (!text) return;
        if (auto c = port->get_with_proof(proof)) rewrite::post_trace_record(sv.workers, *c, std::move(*text));
    };
}

// Where a signed-out user's press leads: to the sign-in, or to the companion
// when a session appeared since.
std::function<void()> sign_in_prompt(const AccountActions& account, const SharedServices& sv,
                                     const CompanionState& companion) {
    return [account, &sv, &companion] {
        run_on_main([account, &sv, &companion] {
            if (sv.gate->needs_sign_in()) account.apply_signed_out_state();
            else show_companion(sv, companion);
        });
    };
}

// Warms the model's connection (at most once a while) for a run about to start.
std::function<void()> model_prewarm(SharedServices& sv, RewriteState& rw) {
    return [&sv, &rw] {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (rw.llm_prewarm->claim(now))
            sv.workers.spawn("inline model prewarm", [&sv, &rw] {
                if (auto cfg = sv.settings_source->load())
                    rewrite::prewarm_model_connection(rw.model_side->llm_cache(), *cfg);
            });
    };
}

// Whether a press may start a rewrite, and the keys and state it reads.
void bind_rewrite_gates(const AccountActions& account, const SharedServices& sv, const RewritePeers& peers,
                        inline_rewrite::SessionServices& ss) {
    using namespace inline_rewrite;
    ss.onboarding_complete = onboarding_complete(peers.onboarding);
    ss.tutorial_active = [peers] { return peers.onboarding.store->tutorial_active.load(); };
    // Asked at every press: a sign-in or sign-out since the start counts.
    ss.signed_in = [&sv] { return !sv.gate->needs_sign_in(); };
    ss.show_sign_in = sign_in_prompt(account, sv, peers.companion);
    ss.e2e_mode = [] { return config::is_e2e_mode(); };
    ss.rewrite_key = [keys = peers.controls.keys] { return std::optional<std::uint8_t>(keys->effective_modifier_key()); };
    ss.keys_unseen = [] { return wayland_keys_notice_here().has_value(); };
    ss.dictation_recording = [peers] { return peers.dictation.engine && peers.dictation.engine->recording(); };
    ss.edit_closed_recently = [peers] { return peers.edit.pad && peers.edit.pad->left_by_pad(std::chrono::milliseconds(1500)); };
    ss.quib_shield_clicks = [peers]() -> std::uint64_t { return peers.quib.quib ? peers.quib.quib->shield_clicks() : 0; };
    ss.owner = [] {
        auto session = auth::load_session();
        return session ? session->user_id : std::string();
    };
    ss.app_version = kVersion;
}

// What a rewrite shows: messages, events, the caret overlay, the quib and
// the companion chat.
void bind_rewrite_surfaces(SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                           inline_rewrite::SessionServices& ss) {
    using namespace inline_rewrite;
    ss.notice = [hub = sv.messages](const std::string& text, const std::string& source) { hub->post(text, source); };
    ss.labelled_message = [hub = sv.messages](const std::string& label, const std::string& text) { hub->post(text, label); };
    ss.emit = [&sv](const std::string& event, const nlohmann::json& payload) { sv.host->emit(event, payload); };
    // The edit pad's own runs report their steps to the pad alone.
    ss.edit_progress = [&sv](std::uint64_t generation, const std::string& stage, std::optional<std::string> scope) {
        if (sv.host)
            sv.host->emit("tarnwick:edit-progress",
                           {{"generation", generation}, {"stage", stage}, {"scope", scope ? nlohmann::json(*scope) : nullptr}},
                           edit_mode::kPadLabel);
    };
    ss.show_overlay = [&rw](std::uint64_t session, const CaretAnchor& anchor, const std::string& status) {
        rw.caret->show(session, anchor, status);
    };
    ss.fade_overlay = [&rw](std::uint64_t session, bool delivered) { rw.caret->fade_out(session, delivered); };
    ss.move_overlay = [&rw](std::uint64_t session, const CaretAnchor& anchor) {
        rw.caret->move_to_caret(session, anchor, true);
    };
    // A rewrite that starts hides the quib fast: the rewrite's pill takes over.
    ss.dismiss_quib = [peers] {
        if (peers.quib.quib) peers.quib.quib->dismiss_pending(true);
    };
    // A press outside any text field opens the companion chat (with the
    // selection, kept private for a window the capture excludes); a press in
    // our own window puts it back at its edge, peeking.
    ss.open_chat = [peers](std::optional<std::string> attachment, bool capture_excluded, const std::string& trigger) {
        if (peers.companion.panel) peers.companion.panel->open_chat(attachment, capture_excluded, trigger);
    };
    ss.close_chat = [peers] {
        if (!peers.companion.panel) return;
        if (auto r = peers.companion.panel->apply_state("peek"); !r)
            log::get("tarnwick_lib::inline").warn("inline rewrite: toggle close failed: {}", r.error().message());
    };
}

// What a rewrite records: analytics, uses, voice samples, and the notices
// that follow a rewrite.
void bind_rewrite_records(SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                          inline_rewrite::SessionServices& ss) {
    using namespace inline_rewrite;
    ss.analytics = analytics_capture(sv);
    ss.exception = [&sv](const std::string& name, const std::string& message, const nlohmann::json& props) {
        sidecar::capture_exception([&sv](const std::string& e, const nlohmann::json& p) { record_event(sv, e, p); }, name,
                                   message, props);
    };
    ss.record_use = [&sv](const std::string& app, std::optional<std::string> domain, const std::string& mode) {
        client::record_inline_rewrite(sv.workers, sv.daemons, app, std::move(domain), mode);
    };
    ss.record_voice_samples = [&sv, &rw](const client::FocusedField& field) {
        sv.workers.spawn("chat voice samples", [&rw, field, settings = sv.settings_source] {
            if (auto cfg = settings->load())
                (void)voice_samples::record_voice_sample(field, *cfg, rw.model_side->successions(),
                                                         std::chrono::system_clock::now());
        });
    };
    ss.app_data = sv.app_data;
    ss.notices.app_data = sv.app_data;
    ss.notices.onboarding_complete = ss.onboarding_complete;
    ss.notices.tutorial_active = ss.tutorial_active;
    ss.notices.dictation_enabled = [d = peers.dictation.on_off] { return d->enabled(); };
    ss.notices.dictation_key = [d = peers.dictation.on_off] { return d->trigger_key(); };
    ss.notices.rewrite_key = ss.rewrite_key;
    ss.notices.keys_unseen = ss.keys_unseen;
    ss.notices.message = [hub = sv.messages](const std::string& text) { hub->post(text, "inline"); };
    ss.notices.analytics = ss.analytics;
    ss.notices.attempt_id = [peers] { return peers.onboarding.store->get().attempt_id; };
    ss.notices.rewrite_total = [folder = sv.app_data, hub = sv.messages](std::uint32_t total) {
        onboarding::maybe_ask_profile(folder, total, [hub](const std::string& text) { hub->post(text, "team"); });
    };
    if (auto cfg = sv.settings_source->load()) ss.service_domain = errors::domain_of(cfg->account_service_base_url);
}

// The model of the rewrite: its connection warmed, whether it may run, and
// the model side (gui/rewrite) bound to the sessions.
void bind_rewrite_model(SharedServices& sv, RewriteState& rw, inline_rewrite::SessionServices& ss) {
    using namespace inline_rewrite;
    const auto proof = rw.inline_proof;
    const auto port = sv.daemons;
    ss.prewarm_model = model_prewarm(sv, rw);
    ss.has_model = [settings = sv.settings_source] {
        auto cfg = settings->load();
        return cfg && cfg->llm_api_key.has_value();
    };
    ss.model_blocked = [gate = sv.gate] { return gate->blocked_reason(); };
    ModelSideBinding mb;
    mb.daemon = [proof, port] { return port->get_with_proof(proof); };
    mb.config = sv.settings_source->reader();
    mb.caret_status = [&rw](std::uint64_t session, const std::string& text) { rw.caret->set_status(session, text); };
    mb.delivered = [&sv](const ModelCall& call) {
        sv.usage->record(call.edit_instruction ? usage_stats::UsageKind::Edit : usage_stats::UsageKind::Rewrite);
    };
    bind_model_side(ss, *rw.model_side, std::move(mb));
}

// The rewrite key: a tap of the chosen modifier, timed by the desktop's own
// key events (sampled every 16 ms where it gives none).
void start_rewrite_key_poll(SharedServices& sv, RewriteState& rw, const RewritePeers& peers) {
    using namespace inline_rewrite;
    auto inputs = [peers, &rw] {
        PollInputs in;
        in.inline_key = static_cast<ModifierKey>(peers.controls.keys->effective_modifier_key());
        in.inline_enabled = peers.controls.keys->modifier_enabled.load();
        in.tutorial_active = peers.onboarding.store->tutorial_active.load();
        // With dictation on, a hold of the rewrite key listens for a spoken
        // instruction (unless the dictation key is that same key).
        in.voice_enabled = peers.dictation.on_off->enabled();
        in.dictation_key = static_cast<ModifierKey>(peers.dictation.on_off->trigger_key());
        in.recorder_running = peers.controls.recording->recording.load();
        in.recorder_settling = peers.controls.recording->ended.load();
        in.own_keys_running = rw.sessions && rw.sessions->field_read_running();
        return in;
    };
    sv.workers.spawn("inline-rewrite-key-poll", [&sv, &rw, peers, inputs](std::stop_token stop) {
        auto desktop = desktop_services(sv);
        if (!desktop || !desktop->input) {
            log::get("tarnwick_lib::inline").warn("the rewrite key is off: this desktop session gives no key state");
            // Said once to the user, with the way in this desktop gives.
            if (auto notice = wayland_keys_notice_here(); notice && sv.messages) {
                const auto told = sv.app_data / "wayland-keys-told";
                std::error_code ec;
                if (!std::filesystem::exists(told, ec))
                    sv.messages->post(*notice, std::string("inline"), std::nullopt, std::nullopt,
                                        [told] { std::ofstream(told) << "1\n"; });
            }
            return;
        }
        // A key or button after a rest also wakes the field quib's loop,
        // which rests while the user is away.
        InputKeySource keys(desktop->input, [peers] {
            if (peers.quib.quib) peers.quib.quib->wake();
        });
        rw.key_following = true;
        // Each poll tells the gestures how far the keys have been handled,
        // which ends a tap's double-tap window (the poll goes on looking
        // until then).
        run_modifier_poll(
            stop, keys, inputs, [peers] { peers.controls.recording->ended = false; },
            [&rw, inputs](const KeyEvent& e) { rw.sessions->on_key_event(e, inputs()); },
            [&rw](PollTime handled) { return rw.sessions->keys_handled_through(handled); });
    });
}

// The model side (gui/rewrite): the context fetches started before the
// read, the orchestrator and the delivery into the field.
void make_model_side(SharedServices& sv, RewriteState& rw, rewrite::PromptSlot* test_prompts) {
    using namespace inline_rewrite;
    auto md = model_side_deps(sv.workers, sv.data_folder, analytics_capture(sv));
    if (config::is_e2e_mode()) md.services.test_prompts = test_prompts;
    md.services.learn_explicit = [&sv, &rw](const client::FocusedField& field, std::string record, std::string final_text) {
        sv.workers.spawn("inline style learn", [&sv, &rw, field, record = std::move(record), final_text = std::move(final_text)] {
            auto in = rewrite::learn_input(sv.settings_source->load(), rw.model_side->llm_cache(), *sv.daemons);
            if (!in) return;
            rw.learner->learn_style(rewrite::instruction_lesson(std::move(*in), field, record, final_text));
        });
    };
    rw.model_side = std::make_unique<rewrite::ModelSide>(std::move(md));
}

// Only wire_rewrite finishes the rewrite part: it alone makes the token.
template <>
class Finish<Part::rewrite> {
    friend decltype(wire_rewrite) wire_rewrite;
    static Ready<Part::rewrite> done() { return {}; }
};

Ready<Part::rewrite> wire_rewrite(const AccountActions& account, SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                  rewrite::PromptSlot* test_prompts, After<Part::host, Part::onboarding>) {
    using namespace inline_rewrite;
    const auto ilog = log::get("tarnwick_lib::inline");
    rw.caret_page = sv.pages.has_page("/caret");
    make_caret_overlay(sv, rw);

    SessionServices ss;
    bind_rewrite_daemon_calls(sv, rw, ss);
    bind_rewrite_gates(account, sv, peers, ss);
    bind_rewrite_surfaces(sv, rw, peers, ss);
    bind_rewrite_records(sv, rw, peers, ss);
    make_model_side(sv, rw, test_prompts);
    wire_rewrite_learning(sv, rw);
    bind_rewrite_model(sv, rw, ss);
    rw.sessions = std::make_unique<RewriteSessions>(std::move(ss), sv.workers);
    // The first overlay window, made by the main loop once it runs.
    run_on_main([&rw] { rw.caret->prewarm(); });

    start_rewrite_key_poll(sv, rw, peers);
    ilog.info("registered inline rewrite shortcuts: configurable modifier-key poll");
    return Finish<Part::rewrite>::done();
}

// The gestures of the rewrite key and the quib, over the rewrite sessions
// (joined to them in gui/inline), with the edit pad and dictation.
void wire_key_gestures(const AccountActions& account, SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                       After<Part::rewrite, Part::edit>) {
    using namespace inline_rewrite;
    GestureDeps g;
    g.onboarding_complete = onboarding_complete(peers.onboarding);
    g.edit_open = [peers] { return peers.edit.pad && peers.edit.pad->is_open(); };
    g.open_edit = [peers](const std::string& trigger) {
        if (peers.edit.pad) peers.edit.pad->open(trigger);
        else log::get("tarnwick_lib::inline").info("inline: edit mode asked by {} — the edit pad has no page", trigger);
    };
    g.close_edit = [peers](const std::string& reason) {
        if (peers.edit.pad) peers.edit.pad->close(reason);
    };
    g.edit_tap_as_enter = [peers] {
        if (peers.edit.pad) peers.edit.pad->tap_as_enter();
    };
    g.signed_in = [state = peers.account.sign_in_state] { return state->get(); };
    g.show_sign_in = sign_in_prompt(account, sv, peers.companion);
    g.prewarm_model = model_prewarm(sv, rw);
    // With dictation on, a hold of the key listens for a spoken instruction:
    // for the field (a rewrite with it) or, while the pad is open, for the pad.
    g.voice_hold = [&rw, peers](bool standalone) {
        auto engine = peers.dictation.engine;
        if (!engine || engine->recording() || (rw.sessions && rw.sessions->active())) return;
        engine->begin_voice_hold(standalone);
    };
    g.key_held = [&sv](ModifierKey key) {
        const auto desktop = desktop_services(sv);
        if (!desktop || !desktop->input) return true;
        const platform::Key k = modifier_platform_key(key);
        const auto down = desktop->input->keys_down(std::span<const platform::Key>(&k, 1));
        return !down.empty() && down[0];
    };
    g.voice_or_rewrite_active = [&rw, peers] {
        return (peers.dictation.engine && peers.dictation.engine->recording()) || (rw.sessions && rw.sessions->active());
    };
    g.voice_key_released = [&sv, peers] {
        if (auto engine = peers.dictation.engine)
            sv.workers.spawn("dictation voice release", [engine] { engine->end_voice_hold(); });
    };
    g.cancel_voice = [peers](const std::string& reason) {
        if (auto engine = peers.dictation.engine) engine->cancel_hold(reason);
    };
    g.workers = &sv.workers;
    rw.gestures = make_key_gestures(*rw.sessions, std::move(g));
}

void rewrite_from_shortcut(SharedServices& sv, const RewriteState& rw, const EditState& edit,
                           const std::string& trigger) {
    if (!rw.sessions) return;
    // With the edit pad open the shortcut is the pad's Enter: it sends the
    // instruction typed there (or closes an empty pad).
    if (edit.pad && edit.pad->is_open()) {
        log::get("tarnwick_lib::inline")
            .info("inline {}: edit mode open — acting as Enter (send or close)",
                  trigger == "shortcut_chord" ? std::string("chord") : trigger);
        edit.pad->tap_as_enter();
        return;
    }
    // On X a desktop-wide shortcut holds the keyboard until its keys are
    // up, and the program in front sees its focus leave meanwhile: the
    // rewrite reads the field once the shortcut's keys are released (the
    // chord's own letter too). A session without key state has nothing to
    // wait on.
    sv.workers.spawn("inline " + trigger, [&sv, &rw, trigger](std::stop_token stop) {
        if (auto desktop = desktop_services(sv); desktop && desktop->input) {
            ShortcutChord held;
            if (trigger == "shortcut_chord" && rw.chord) held = rw.chord->current();
            else held.key.clear();
            const auto keys = inline_rewrite::chord_release_keys(held);
            const auto down = [input = desktop->input](const std::vector<platform::Key>& k) { return input->keys_down(k); };
            if (!inline_rewrite::wait_for_chord_release(down, keys, stop)) return;
        }
        rw.sessions->trigger(trigger);
    });
}

// Only wire_fallback_chord finishes the chord part: it alone makes the token.
template <>
class Finish<Part::chord> {
    friend decltype(wire_fallback_chord) wire_fallback_chord;
    static Ready<Part::chord> done() { return {}; }
};

Ready<Part::chord> wire_fallback_chord(SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                                       After<Part::rewrite, Part::edit>) {
    // A press asks for an inline rewrite, unless the pages switched the
    // chord off; the program starts without it when the desktop refuses it.
    rw.chord = std::make_shared<FallbackChord>(make_x11_global_shortcuts(), [&sv, &rw, peers] {
        if (!peers.controls.keys->chord_enabled || !rw.sessions) return;
        rewrite_from_shortcut(sv, rw, peers.edit, "shortcut_chord");
    });
    if (auto r = rw.chord->register_chord(rw.chord->current()); !r) {
        app_log().warn("failed to register inline rewrite shortcuts: {}", r.error().message());
    } else {
        log::get("tarnwick_lib::inline").info("registered inline rewrite shortcut: configurable fallback chord");
    }
    return Finish<Part::chord>::done();
}

}  // namespace tarnwick::gui
