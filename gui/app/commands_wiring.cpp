// The page commands that belong to no one feature: the daemon's routes, the
// pages' analytics, bug reports, the usage summary, "Delete all data",
// imports and the game's board. Each feature registers its own commands from
// its own wiring; start_steps.cpp calls them all before the first page loads.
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

// The daemon's own page commands, which call its routes.
void register_daemon_page_commands(SharedServices& sv, const DaemonLink& daemon) {
    handlers::register_all(sv.commands, daemon.services);
}

// The pages' analytics and the onboarding page's reports.
void register_analytics_page_commands(SharedServices& sv, PageAnalyticsState& analytics) {
    analytics.observations = std::make_shared<ObservationSlot>();
    register_analytics_commands(sv.commands, {sv.distinct_id, analytics.observations, sv.generation, {}, {}});
    analytics_sender::register_analytics_send(sv.commands, sv.analytics);
}

// Bug reports: what they collect of this run, and the old local copies kept
// in bounds.
void register_bug_report_step(SharedServices& sv, const DaemonLink& daemon, const ShellState& shell) {
    bug_report::SendDeps bd;
    bd.sources.health = [&daemon] {
        return daemon.health ? daemon.health->snapshot_for_report() : nlohmann::json(nullptr);
    };
    bd.sources.autostart = [a = shell.autostart] { return a->report_status(); };
    bd.sources.log_ring = sv.recent_logs;
    bd.sources.flags = daemon.services.flags;
    bd.sources.distinct_id = [id = sv.distinct_id] { return id->get(); };
    bd.sources.app_data = [folder = sv.app_data] { return folder; };
    bd.sources.settings = sv.settings_source->reader();
    bd.sources.daemon_client = [daemons = sv.daemons](std::uint16_t p) { return daemons->for_port(p); };
    bd.last = std::make_shared<bug_report::LastCollected>();
    bd.peer = [id = sv.distinct_id, settings = sv.settings_source,
               service = settings::derived_reader<std::optional<support::Settings>>(sv.settings_source,
                                                                                     support::read_settings)] {
        return support::installation_peer(id->get(), service(), settings->or_defaults());
    };
    bug_report::register_bug_report_commands(sv.commands, std::move(bd));
    sv.workers.spawn("old bug reports", [settings = sv.settings_source->reader()] {
        bug_report::upkeep_local_copies(settings);
    });
}

// Home asks every few seconds: a daemon that stopped answering is looked at
// by the health check at once, not at its next round.
void register_usage_page_command(SharedServices& sv, const DaemonLink& daemon) {
    usage_stats::register_usage_stats_command(sv.commands, sv.usage, sv.daemons, [&daemon] {
        if (auto h = daemon.health) h->suspect();
    });
}

// "Delete all data": what it wipes of this run and how it waits for the
// daemon's erase.
void register_data_reset_step(SharedServices& sv, const DataResetPeers& peers) {
    handlers::DataResetDeps rd;
    rd.settings = sv.settings_source->reader();
    rd.app_data = [folder = sv.app_data] { return folder; };
    if (peers.companion.aquarium) rd.remove_notes = [aq = peers.companion.aquarium] { return aq->remove_notes(); };
    rd.wipe_sign_in = [&sv, account = peers.account] {
        account::wipe_local_auth(sign_in_deps(account).auth, sv.host.get(), false);
    };
    rd.reopen_consent = [&onboarding = peers.onboarding] { onboarding.store->reopen_consent(); };
    rd.reset_successions = [&rewriting = peers.rewriting] {
        if (rewriting.model_side) rewriting.model_side->successions().reset();
    };
    rd.reload_onboarding = [&sv] { sv.host->reload_route("onboarding", "/onboarding"); };
    rd.restart_daemon = [&daemon = peers.daemon] {
        if (daemon.supervisor) daemon.supervisor->request_restart();
    };
    rd.refresh = [tray = peers.account.tray, &sv, &onboarding = peers.onboarding] {
        tray.refresh_menu();
        publish_onboarding_active(sv, onboarding);
    };
    rd.reset_usage = [u = sv.usage] { u->reset(); };
    rd.with_history_lock = [h = peers.companion.chat_history](const std::function<void()>& wipe) { h->with_lock(wipe); };
    // The page says the deletion is done once the daemon has erased
    // (it removes the marker); a minute is its patience.
    rd.wait_for_erase = [&sv](const fs::path& marker) {
        return handlers::wait_for_marker_removed(marker, sv.workers.token(), std::chrono::seconds(60));
    };
    handlers::register_data_reset(sv.commands, std::move(rd));
}

// Imports of other programs' data, from a file the user picks.
void register_import_page_commands(SharedServices& sv) {
    handlers::ImportCommandDeps import_deps;
    import_deps.pick_path = choose_path;
    import_deps.daemon.daemons = sv.daemons;
    handlers::register_import_commands(sv.commands, std::move(import_deps));
}

// Flappy Quib's shared board, on the gateway the settings name.
void register_game_scores(SharedServices& sv) {
    aquarium::register_score_commands(sv.commands, {[settings = sv.settings_source] {
                                          auto cfg = settings->load();
                                          return cfg ? config::service_base_url(*cfg) : std::string();
                                      }});
}

}  // namespace tarnwick::gui
