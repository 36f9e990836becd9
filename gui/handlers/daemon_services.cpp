#include "gui/handlers/daemon_services.h"

#include "base/log.h"
#include "core/account/listener_proof.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/handlers/frame.h"

#include "gui/handlers/flag_commands.h"
#include "gui/handlers/messages.h"
#include "gui/sidecar/failure_report.h"

namespace tarnwick::gui::handlers {

void DaemonServices::shutdown() const {
    if (health) health->stop_loop();
    if (supervisor) supervisor->shutdown();
}

Result<DaemonServices> start_daemon_services(DaemonServicesOptions o) {
    std::filesystem::path program = o.daemon_program;
    if (program.empty()) {
        auto found = sidecar::locate_daemon_program();
        if (!found) return fail("tarnwick_d was not found beside the desktop program");
        program = *found;
    }
    // The health loop is made after the supervisor; the supervisor reaches it
    // through this slot to stamp its restart grace.
    auto health_slot = std::make_shared<std::weak_ptr<health::HealthMonitor>>();
    if (!o.daemons) return fail("the daemon services need the program's daemon clients");
    sidecar::SupervisorOptions so;
    so.daemon_program = program;
    so.port = o.daemons->port();
    so.settings = o.daemons->settings_reader();
    so.notify = messages::health_notifier(o.messages);
    so.analytics = o.analytics;
    so.report_failure = sidecar::failure_reporter(o.analytics);
    so.note_restart = [health_slot] {
        if (auto h = health_slot->lock()) h->note_restart();
    };
    HostServices* status_host = o.host;
    so.on_status = [status_host](const sidecar::SupervisorStatus& st) {
        if (status_host) status_host->emit("tarnwick:daemon-status", sidecar::status_json(st));
    };
    DaemonServices s;
    s.daemons = o.daemons;
    s.analytics = o.analytics;
    s.fetch_remote_flags = o.fetch_remote_flags;
    s.supervisor = sidecar::Supervisor::start(std::move(so));

    health::HealthHooks hh;
    HostServices* host = o.host;
    hh.emit = [host](const std::string& event, const nlohmann::json& payload) {
        if (host) host->emit(event, payload);
    };
    hh.notify = messages::health_notifier(o.messages);
    hh.set_tray_title = o.set_tray_title;
    hh.analytics = o.analytics;
    hh.capture_exception = [capture = o.analytics](const std::string& kind, const std::string& message,
                                                   const nlohmann::json& props) {
        sidecar::capture_exception(capture, kind, message, props);
    };
    hh.supervisor = s.supervisor;
    hh.settings = o.daemons->settings_reader();
    hh.onboarding_active = o.onboarding_active;
    // The check's calls and the pause sync after it share one kept proof,
    // so the daemon proves itself once per listening socket, not per call.
    auto proof = std::make_shared<listener_proof::KeptProof>();
    hh.build_client = health_clients(o.daemons, proof);
    hh.sync_capture_pause = capture_pause_sync(host, o.daemons, proof);
    s.health = health::HealthMonitor::create(std::move(hh));
    *health_slot = s.health;
    s.flags = o.flags ? o.flags : std::make_shared<flags::FlagStore>(flags::FlagStore::default_path());
    return s;
}

std::function<client::ClientResult<client::McpClient>(std::uint16_t)> health_clients(
    std::shared_ptr<client::DaemonClients> daemons, std::shared_ptr<listener_proof::KeptProof> proof) {
    if (!proof) proof = std::make_shared<listener_proof::KeptProof>();
    return [daemons = std::move(daemons), proof = std::move(proof)](std::uint16_t p) {
        auto c = daemons->for_port(p);
        if (c) c->keep_proof(proof);
        return c;
    };
}

std::function<void()> capture_pause_sync(HostServices* host, std::shared_ptr<client::DaemonClients> daemons,
                                         std::shared_ptr<listener_proof::KeptProof> proof) {
    return [host, daemons = std::move(daemons), proof = std::move(proof)] {
        CommandContext ctx{"capture_is_paused", "", host};
        DaemonCommandDeps deps;
        deps.daemons = daemons;
        deps.proof = proof;
        if (auto r = fetch_capture_pause_state(deps, ctx); !r)
            log::get("tarnwick_lib::health").debug("health: pause sync failed: {}", r.error().message());
    };
}

void register_all(CommandTable& table, const DaemonServices& s) {
    register_daemon_commands(table, {s.supervisor, s.health, s.analytics, s.daemons, sharing_unavailable});
    register_flag_commands(table, s.flag_deps());
}

}  // namespace tarnwick::gui::handlers
