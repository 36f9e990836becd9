// Updates: the hourly check, the notice of what changed, an update asked for
// and the restart into the installed program.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <stop_token>
#include "gui/app/context.h"
#include "core/settings/config.h"
#include "core/settings/managed.h"
#include "gui/app/paths.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/handlers/messages.h"
#include "gui/onboarding/state.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_flags.h"
#include "gui/shell/app_info.h"
#include "gui/shell/single_instance.h"
#include "gui/shell/update_notice.h"
#include "gui/sidecar/supervisor.h"
#include "gui/updater/check_loop.h"
#include "gui/updater/message_action.h"
#include "gui/updater/restart.h"
#include "gui/updater/updater.h"

namespace tarnwick::gui {

namespace {

// After an installed update: the exit path, then the new program in place
// of this one. A new program that cannot be started is found before
// anything stops: the daemon comes back and this program keeps running,
// with the failure told in-app.
void restart_after_install(SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    updater::RestartDeps d;
    d.program = program_path();
    d.argv = sv.argv;
    d.daemon_program = daemon_program();
    d.keep_running = [&sv, &daemon](const std::string&) {
        if (daemon.supervisor) daemon.supervisor->release_update_pause();
        sv.messages->post("The update was installed but Tarnwick could not restart into it. Quit and start "
                           "Tarnwick again to finish the update.",
                           std::string("update"));
    };
    d.record_restart = [&sv, &shell] {
        shell.exit_reason.set("update_restart");
        // Sent before the restart, or kept for the new program's first sends.
        lifecycle_log().info("event updater_restart {}", nlohmann::json{{"from_version", kVersion}}.dump());
        sv.analytics->flush_with_timeout("updater_restart", {{"from_version", kVersion}}, std::chrono::milliseconds(900));
    };
    d.on_main = [](std::function<void()> job) { run_on_main(std::move(job)); };
    d.exit_path = [&sv, &shell, &daemon] {
        exit_path(sv, shell, daemon);
        shell.instance.reset();  // the new program takes the instance lock
    };
    d.quit_loop = [] { gtk_main_quit(); };
    (void)updater::restart_into_installed(std::move(d));
}

// One update attempt with this run's settings; the caller holds the update lock.
Result<updater::Outcome> update_once(SharedServices& sv, const ShellState& shell, DaemonLink& daemon,
                                     const std::string& trigger) {
    updater::UpdateDeps d;
    d.trigger = trigger;
    d.query_flags = analytics::raw_flags_query([id = sv.distinct_id] { return id->get(); },
                                               analytics_settings_reader(sv.settings_source));
    d.capture = analytics::capture_function(sv.analytics);
    d.settings = shell.update_settings();
    d.current_version = kVersion;
    d.program = program_path().value_or(fs::path());
    d.data_folder = sv.data_folder;
    d.test_mode = config::is_e2e_mode();
    d.loopback_http = d.test_mode;
    d.managed_auto_update = [] { return managed::current_policy()->auto_update; };
    d.hold_daemon = [&sv, &daemon] {
        if (!daemon.supervisor) return;
        daemon.supervisor->begin_update_pause();
        daemon.supervisor->stop_daemon();
        sidecar::Supervisor::wait_for_port_free(*sv.daemon_port, sv.daemons->configured_port(), std::chrono::seconds(3));
    };
    d.release_daemon = [&daemon] {
        if (daemon.supervisor) daemon.supervisor->release_update_pause();
    };
    auto r = d.program.empty() ? Result<updater::Outcome>(fail("the program's own path is unknown"))
                               : updater::run_update(d);
    if (!r && daemon.supervisor) daemon.supervisor->release_update_pause();
    return r;
}

}  // namespace

void wire_update_checks(SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    updater::CheckLoopDeps d;
    d.run_update = [&sv, &shell, &daemon] { return update_once(sv, shell, daemon, "automatic"); };
    d.update_lock = &shell.update_lock;
    d.installed = [&sv, &shell, &daemon] { restart_after_install(sv, shell, daemon); };
    updater::start_check_loop(sv.workers, std::move(d));
}

void start_update_notice(SharedServices& sv, const OnboardingState& onboarding, After<Part::host, Part::onboarding>) {
    if (config::is_e2e_mode()) return;
    sv.workers.spawn("update notice", [&sv, &onboarding](std::stop_token st) {
        if (!sleep_unless_stopped(st, std::chrono::seconds(7))) return;
        update_notice::catch_up(sv.app_data, onboarding.store->is_complete(),
                                [&sv](const update_notice::Message& m, std::function<void()> seen) {
                                    std::optional<messages::MessageCta> cta;
                                    if (m.cta_label)
                                        cta = messages::MessageCta{*m.cta_label, std::nullopt, m.cta_page, std::nullopt};
                                    return sv.messages->post(m.text, std::string("update"), cta, std::nullopt,
                                                               std::move(seen));
                                });
    });
}

// The update offered in an in-app message, installed on request.
void register_update_message_action(SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    updater::MessageActionDeps md;
    md.update_lock = &shell.update_lock;
    md.current_version = kVersion;
    md.run_update = [&sv, &shell, &daemon] { return update_once(sv, shell, daemon, "on_request"); };
    md.installed = [&sv, &shell, &daemon] { restart_after_install(sv, shell, daemon); };
    md.post_message = [hub = sv.messages](const std::string& text) { hub->post(text, std::string("update")); };
    md.record_event = analytics_capture(sv);
    updater::register_message_action(sv.commands, std::move(md));
}

}  // namespace tarnwick::gui
