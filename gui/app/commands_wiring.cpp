// The page commands: every command the pages call, registered before the
// first page loads.
#include <nlohmann/json.hpp>
#include <thread>
#include "gui/app/context.h"
#include "base/clock.h"
#include "core/account/auth_sign_in.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "gui/account/auth_local.h"
#include "gui/account/auth_password.h"
#include "gui/account/model_gate.h"
#include "gui/account/referral_claim.h"
#include "gui/account/referral_invites.h"
#include "gui/account/referral_progress.h"
#include "gui/account/signed_in.h"
#include "gui/aquarium/aquarium.h"
#include "gui/aquarium/scores.h"
#include "gui/bug_report/send.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/history.h"
#include "gui/chat/live_replies.h"
#include "gui/chat/stream_event.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/companion/panel.h"
#include "gui/daily_summary/generate.h"
#include "gui/handlers/data_reset.h"
#include "gui/rewrite/model_side.h"
#include "gui/handlers/import_commands.h"
#include "gui/handlers/messages.h"
#include "gui/host/file_chooser.h"
#include "gui/host/webview_host.h"
#include "gui/inline/fallback_chord.h"
#include "gui/onboarding/first_chat.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/practice.h"
#include "gui/onboarding/profile.h"
#include "gui/onboarding/state.h"
#include "gui/settings/derived.h"
#include "gui/settings/source.h"
#include "gui/shell/account_commands.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_sender.h"
#include "gui/shell/app_icons.h"
#include "gui/shell/app_info.h"
#include "gui/shell/autostart.h"
#include "gui/shell/referrals.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/usage_stats.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_commands.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/updater/message_action.h"
#include "platform/linux/x11_pointer_watch.h"

namespace tarnwick::gui {

// Bug reports: what they collect of this run, and the old local copies kept
// in bounds.
void register_bug_report_step(AppContext& cx) {
    AppState& s = cx.s;
    bug_report::SendDeps bd;
    bd.sources.health = [&cx] {
        return cx.s.daemon.health ? cx.s.daemon.health->snapshot_for_report() : nlohmann::json(nullptr);
    };
    bd.sources.autostart = [a = s.shell.autostart] { return a->report_status(); };
    bd.sources.log_ring = s.shared.recent_logs;
    bd.sources.flags = s.daemon.services.flags;
    bd.sources.distinct_id = [id = s.shared.distinct_id] { return id->get(); };
    bd.sources.app_data = [folder = s.shared.app_data] { return folder; };
    bd.sources.settings = s.shared.settings_source->reader();
    bd.sources.daemon_client = [daemons = s.shared.daemons](std::uint16_t p) { return daemons->for_port(p); };
    bd.last = std::make_shared<bug_report::LastCollected>();
    bd.peer = [id = s.shared.distinct_id, settings = s.shared.settings_source,
               service = settings::derived_reader<std::optional<support::Settings>>(s.shared.settings_source,
                                                                                     support::read_settings)] {
        return support::installation_peer(id->get(), service(), settings->or_defaults());
    };
    bug_report::register_bug_report_commands(s.shared.commands, std::move(bd));
    s.shared.workers.spawn("old bug reports", [settings = s.shared.settings_source->reader()] {
        bug_report::upkeep_local_copies(settings);
    });
}

// The sign-in window's commands: the pending browser sign-in, its window.
void register_account_window_commands(AppContext& cx) {
    AppState& s = cx.s;
    AccountCommandDeps ad;
    ad.pending = s.account.pending_sign_in;
    ad.window_exists = [&cx](const std::string& label) {
        // The window table belongs to the main thread.
        return on_main_and_wait([&cx, label] { return cx.s.shared.host->has_window(label); });
    };
    ad.present_window = [&cx](const std::string& label) -> Result<void> {
        run_on_main([&cx, label] { cx.s.shared.host->show_window(label); });
        return {};
    };
    ad.open_url = [](const std::string& url) { return WebviewHost::open_external(url); };
    register_account_commands(s.shared.commands, std::move(ad));
}

// Onboarding's first chat and practice run: the model, the identity, the
// recent activity and the stream to the page.
void register_first_chat_and_practice(AppContext& cx) {
    AppState& s = cx.s;
    onboarding::PracticeDeps pd;
    pd.model_blocked = [gate = s.shared.gate] { return gate->blocked_reason(); };
    pd.settings = s.shared.settings_source->reader();
    pd.provider = [cache = s.companion.chat_clients](const config::Config& cfg) -> Result<llm::LlmProvider> {
        auto clients = TW_TRY(cache->build_chat_client(cfg, cfg.llm_api_key.value_or("")));
        return clients.model;
    };
    pd.identity = [daemons = s.shared.daemons](const config::Config& cfg) -> std::string {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return {};
        auto text = client::fetch_identity(*c);
        return text ? *text : std::string();
    };
    pd.recent_activity = [daemons = s.shared.daemons](const config::Config& cfg) -> Result<nlohmann::json> {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return fail(c.error().message);
        auto j = c->get_json(api::routes::get_recent_activity,
                             {{"minutes", "64800"}, {"limit", "24"}, {"include_chat", "0"}, {"enrich", "0"}},
                             std::chrono::milliseconds(450));
        if (!j) return fail(j.error().message);
        return *j;
    };
    pd.send = [](Channel& ch, const onboarding::PracticeEvent& e) {
        using K = onboarding::PracticeEvent::Kind;
        if (e.kind == K::Token)
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Token{e.text});
        else if (e.kind == K::Done)
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Done{e.output_tokens});
        else
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Error{e.text});
    };
    pd.spawn = [&cx](std::string name, std::function<void()> job) {
        return cx.s.shared.workers.spawn(std::move(name), std::move(job));
    };
    onboarding::FirstChatDeps fd;
    fd.model_blocked = pd.model_blocked;
    fd.settings = pd.settings;
    fd.provider = pd.provider;
    fd.daemon = [daemons = s.shared.daemons](const config::Config& cfg) -> Result<client::McpClient> {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return fail(c.error().message);
        return *c;
    };
    fd.consent_given = [store = s.onboarding.store.get()] { return store->get().consent; };
    fd.send = pd.send;
    fd.detach = [&workers = s.shared.workers](std::string name, std::function<void()> job) {
        workers.spawn(std::move(name), std::move(job));
    };
    onboarding::register_first_chat_commands(s.shared.commands, std::move(fd));
    onboarding::register_practice_commands(s.shared.commands, std::move(pd));
}

// "Delete all data": what it wipes of this run and how it waits for the
// daemon's erase.
void register_data_reset_step(AppContext& cx) {
    AppState& s = cx.s;
    handlers::DataResetDeps rd;
    rd.settings = s.shared.settings_source->reader();
    rd.app_data = [folder = s.shared.app_data] { return folder; };
    if (s.companion.aquarium) rd.remove_notes = [aq = s.companion.aquarium] { return aq->remove_notes(); };
    rd.wipe_sign_in = [&cx] { account::wipe_local_auth(cx.sign_in_deps().auth, cx.s.shared.host.get(), false); };
    rd.reopen_consent = [&cx] { cx.s.onboarding.store->reopen_consent(); };
    rd.reset_successions = [&cx] {
        if (cx.s.rewriting.model_side) cx.s.rewriting.model_side->successions().reset();
    };
    rd.reload_onboarding = [&cx] { cx.s.shared.host->reload_route("onboarding", "/onboarding"); };
    rd.restart_daemon = [&cx] {
        if (cx.s.daemon.supervisor) cx.s.daemon.supervisor->request_restart();
    };
    rd.refresh = [&cx] {
        cx.refresh_menu();
        cx.publish_onboarding_active();
    };
    rd.reset_usage = [u = s.shared.usage] { u->reset(); };
    rd.with_history_lock = [h = s.companion.chat_history](const std::function<void()>& wipe) { h->with_lock(wipe); };
    // The page says the deletion is done once the daemon has erased
    // (it removes the marker); a minute is its patience.
    rd.wait_for_erase = [&cx](const fs::path& marker) {
        return handlers::wait_for_marker_removed(marker, cx.s.shared.workers.token(), std::chrono::seconds(60));
    };
    handlers::register_data_reset(s.shared.commands, std::move(rd));
}

// The update offered in an in-app message, installed on request.
void register_update_message_action(AppContext& cx) {
    AppState& s = cx.s;
    updater::MessageActionDeps md;
    md.update_lock = &s.shell.update_lock;
    md.current_version = kVersion;
    md.run_update = [&cx] { return cx.update_once("on_request"); };
    md.installed = [&cx] { cx.restart_after_install(); };
    md.post_message = [hub = s.shared.messages](const std::string& text) { hub->post(text, std::string("update")); };
    md.record_event = cx.capture();
    updater::register_message_action(s.shared.commands, std::move(md));
}

// Flappy Quib's shared board, on the gateway the settings name.
void register_game_scores(AppContext& cx) {
    aquarium::register_score_commands(cx.s.shared.commands, {[settings = cx.s.shared.settings_source] {
                                          auto cfg = settings->load();
                                          return cfg ? config::service_base_url(*cfg) : std::string();
                                      }});
}

void wire_commands(AppContext& cx) {
    AppState& s = cx.s;
    handlers::register_all(s.shared.commands, s.daemon.services);
    register_desktop_commands(cx, s.shared, s.controls);
    autostart::register_autostart_commands(s.shared.commands, s.shell.autostart);
    sfx::register_sfx_commands(s.shared.commands, s.shared.sounds);
    app_icons::register_app_icon_commands(s.shared.commands, std::make_shared<app_icons::FaviconCache>());
    shortcut_keys::register_shortcut_key_commands(
        s.shared.commands, {s.controls.keys, s.rewriting.chord, s.dictation.on_off,
                     cx.capture()});
    register_analytics_commands(s.shared.commands, {s.shared.distinct_id, s.tests.observations, s.shared.generation, {}, {}});
    analytics_sender::register_analytics_send(s.shared.commands, s.shared.analytics);
    register_bug_report_step(cx);
    register_account_window_commands(cx);
    if (s.dictation.engine)
        transcription::register_dictation_commands(s.shared.commands, s.dictation.engine,
                                                   [] { return transcription::audio::input_choice_path(); });
    onboarding::register_onboarding_commands(s.shared.commands, s.onboarding.flow, *s.onboarding.flow_deps);
    register_first_chat_and_practice(cx);
    onboarding::register_profile_commands(
        s.shared.commands, {[folder = s.shared.app_data] { return folder; }, [&cx] { cx.finish_onboarding_now(); }});
    wire_companion_commands(cx, s.shared, s.companion, {s.rewriting, s.controls, s.dictation});
    referrals::register_referral_commands(s.shared.commands, [folder = s.shared.app_data] { return folder; });
    account::referrals::register_referral_claim_command(
        s.shared.commands, {cx.referral_progress_deps().service, [folder = s.shared.app_data] { return folder; },
                     cx.capture()});
    // Home asks every few seconds: a daemon that stopped answering is
    // looked at by the health check at once, not at its next round.
    usage_stats::register_usage_stats_command(s.shared.commands, s.shared.usage, s.shared.daemons, [&cx] {
        if (auto h = cx.s.daemon.health) h->suspect();
    });
    account::referrals::register_invite_commands(s.shared.commands, cx.invite_deps());
    account::referrals::register_referral_status_command(s.shared.commands, cx.referral_progress_deps().service,
                                                         [folder = s.shared.app_data] { return folder; });
    account::register_auth_commands(s.shared.commands, cx.sign_in_deps().auth);
    // The sign-in window and onboarding's sign-in step learn from it what the
    // user must set up; an answer that finds the features open (an endpoint
    // written meanwhile) leaves the signed-out state.
    account::register_model_gate_command(s.shared.commands, s.shared.gate, [&cx](const account::ModelAccess&) {
        if (cx.s.account.sign_in_state->set_signed_in()) cx.refresh_menu();
    });
    account::register_password_commands(s.shared.commands, cx.sign_in_deps());
    register_data_reset_step(cx);
    handlers::ImportCommandDeps import_deps;
    import_deps.pick_path = choose_path;
    import_deps.daemon.daemons = s.shared.daemons;
    handlers::register_import_commands(s.shared.commands, std::move(import_deps));
    register_update_message_action(cx);
    register_game_scores(cx);
}

}  // namespace tarnwick::gui
