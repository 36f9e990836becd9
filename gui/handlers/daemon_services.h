// Everything the host needs to run the daemon side of the desktop program,
// wired once at start-up: the supervisor (started before any window), the
// health loop (started once the windows exist), their notices as in-app
// messages, and the daemon commands on the command table.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/desktop/flags.h"
#include "gui/client/factory.h"
#include "gui/commands/command.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/messages.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"

namespace tarnwick::gui::handlers {

struct DaemonServicesOptions {
    HostServices* host = nullptr;                              // events
    std::function<void(const std::string&)> set_tray_title;   // tray tooltip
    std::filesystem::path daemon_program;                     // default: locate_daemon_program()
    // Analytics capture; unset means analytics are off (nothing is sent).
    std::function<void(const std::string&, const nlohmann::json&)> analytics;
    // The remote feature flags; unset means no remote service.
    std::function<Result<std::map<std::string, bool>>()> fetch_remote_flags;
    // The flag store of the run (one is made when none is given).
    std::shared_ptr<flags::FlagStore> flags;
    // Where the supervisor's and the health loop's notices go; none: not shown.
    std::shared_ptr<messages::MessageHub> messages;
    // The program's daemon clients: their port is moved by the supervisor
    // and followed by the health loop and the daemon commands; their
    // settings are the program's.
    std::shared_ptr<client::DaemonClients> daemons;
    // Onboarding runs: the health loop leaves the permission prompt to it.
    std::function<bool()> onboarding_active;
};

struct DaemonServices {
    std::shared_ptr<sidecar::Supervisor> supervisor;
    std::shared_ptr<health::HealthMonitor> health;
    std::shared_ptr<flags::FlagStore> flags;
    std::function<void(const std::string&, const nlohmann::json&)> analytics;
    std::function<Result<std::map<std::string, bool>>()> fetch_remote_flags;
    std::shared_ptr<client::DaemonClients> daemons;

    // The flag store and its remote fetch, for the flag commands and the
    // background refreshes.
    FlagCommandDeps flag_deps() const { return {flags, fetch_remote_flags, daemons->settings_reader()}; }
    // Starts the health loop (first check after 15 s).
    void start_health_loop() const { health->start_loop(); }
    // The exit path: no respawn, the daemon stopped.
    void shutdown() const;
};

// Starts the supervisor and prepares the health loop; fails when no daemon
// program can be found.
Result<DaemonServices> start_daemon_services(DaemonServicesOptions options);

// The health loop's daemon clients, for the port a check reads from the
// settings. A check makes four calls every 30 s: they share one kept
// listener proof (`proof`, a new one when none is given), so the listener
// proves itself again only when another socket serves the port (a restarted
// daemon, or a program that took its port), not before each call, and the
// calls go over the one connection the shared client keeps open.
std::function<client::ClientResult<client::McpClient>(std::uint16_t)> health_clients(
    std::shared_ptr<client::DaemonClients> daemons, std::shared_ptr<listener_proof::KeptProof> proof = nullptr);

// The health loop's capture-pause sync: the daemon's pause state read (with
// the check's kept proof, on its connection) and told to the windows and
// the tray through `host`. It runs on the health loop's thread after a
// healthy check: no thread of its own.
std::function<void()> capture_pause_sync(HostServices* host, std::shared_ptr<client::DaemonClients> daemons,
                                         std::shared_ptr<listener_proof::KeptProof> proof);

// Registers the daemon, flag and health commands on the table.
void register_all(CommandTable& table, const DaemonServices& services);

}  // namespace tarnwick::gui::handlers
