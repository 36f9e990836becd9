// Keeps one daemon child running for the desktop program: waits out an
// update, reloads the settings, makes sure the port belongs to us (moving
// to a fallback port only when another program is proven to hold it),
// starts tarnwick_d, and when it ends decides whether to stop, hold off
// (update, database trouble, a crash loop) or start it again with back-off.
//
// Sound forms kept here: a second daemon is never started beside a running
// one of ours; no process is killed but the child this supervisor started;
// a daemon that keeps crashing at start is reported with its last error
// instead of being respawned forever.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "core/settings/config.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::sidecar {

class DaemonChild;

struct LastDaemonExit {
    std::optional<int> exit_code;
    std::chrono::milliseconds lifetime{0};
    std::chrono::steady_clock::time_point exited_at;
};

// What the supervisor is doing, for the health display.
enum class Phase {
    Starting,
    UpdateHold,
    ConfigHold,
    Spawning,
    Running,
    BackingOff,
    DatabaseHold,
    CrashLoopHold,
    Ended
};
std::string_view phase_name(Phase p);

struct SupervisorStatus {
    Phase phase = Phase::Starting;
    std::optional<pid_t> pid;
    std::uint16_t port = 0;
    // Why the daemon is not running while it is held: the settings file's
    // read error (config hold), or the last error the daemon reported before
    // a crash loop stopped the respawns (its standard error's "Error:" line,
    // else boot.log's).
    std::string last_daemon_error;
};
// The status as the pages read it: {phase, error, settings_file}.
nlohmann::json status_json(const SupervisorStatus& s);

struct SupervisorOptions {
    std::filesystem::path daemon_program;  // the tarnwick_d to start
    std::function<Result<config::Config>()> settings;  // the program's settings source
    // One report per reason per process (the supervisor keeps the once rule).
    std::function<void(const std::string& reason, const std::string& detail)> report_failure;
    // In-app notice text (source "health").
    std::function<void(const std::string& text)> notify;
    // Analytics event; unset means analytics is off.
    std::function<void(const std::string& name, const nlohmann::json& properties)> analytics;
    // Stamps the health supervisor's restart grace (health::note_restart).
    std::function<void()> note_restart;
    // Every change of phase or of the reason the daemon is held.
    std::function<void(const SupervisorStatus&)> on_status;
    // How often a settings file that does not read is tried again.
    std::chrono::milliseconds config_retry{1000};
    bool forward_output = true;
    // Consecutive exits of a daemon that lived less than 30 s before the
    // supervisor stops respawning and reports the daemon's last error.
    int crash_loop_limit = 5;
    std::chrono::milliseconds conflict_notice_delay{20000};
    // boot.log of the daemon; default: <roaming data>/tarnwick/boot.log.
    std::optional<std::filesystem::path> boot_log;
    // data folder holding effective-port and port-conflict-notice; default:
    // the folder of api-token.
    std::optional<std::filesystem::path> data_dir;
    // Where the daemon listens: the supervisor moves it here when another
    // program holds the configured port, and the program's clients follow.
    // Default: one of the supervisor's own.
    std::shared_ptr<client::DaemonPort> port;
};

// The tarnwick_d to start: beside this program's own executable, else the
// build tree's daemon folder next to it; nothing when neither exists.
std::optional<std::filesystem::path> locate_daemon_program();

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    // Starts the supervisor task. The process should hold one.
    static std::shared_ptr<Supervisor> start(SupervisorOptions options);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Stops the supervised child (if any). Only that child is ever killed.
    void stop_daemon();
    // Asks for a fresh daemon; returns once the old one is stopped and its
    // port no longer accepts connections, or after 3 s.
    void request_restart();
    // Updater: hold respawns while a new version is installed.
    void begin_update_pause();
    void release_update_pause();
    // Exit path: no more respawns, the child is stopped, the task ends.
    void shutdown();

    std::optional<LastDaemonExit> last_exit() const;
    SupervisorStatus status() const;
    bool ended() const;

    // Waits until nothing accepts connections on the port the daemon is
    // watched on (the configured port, or where `ports` moved it).
    static void wait_for_port_free(const client::DaemonPort& ports, std::uint16_t configured_port,
                                   std::chrono::milliseconds timeout);

private:
    explicit Supervisor(SupervisorOptions o);
    void run();
    // The port step: a port to start the daemon on, or none (back off).
    // `wanted` is the port the daemon is to serve on (the configured one,
    // or the user's TARNWICK_MCP_PORT); the client's move is kept against
    // `configured`, the port it is built for.
    std::optional<std::uint16_t> resolve_daemon_port(std::uint16_t configured, std::uint16_t wanted);
    void report_once(const std::string& reason, const std::string& detail);
    // Sleeps `d`; returns early only when shutdown was asked for.
    void sleep_for(std::chrono::milliseconds d);
    void set_phase(Phase p);
    void set_status(Phase p, std::string error);
    // Holds the spawn while the settings do not read; returns once they do
    // (or at shutdown).
    void config_hold(const Error& first);
    bool db_problem_present(const config::Config& c) const;
    void database_hold(const config::Config& c);
    void crash_loop_hold();
    std::string last_error_text() const;
    std::filesystem::path data_dir() const;

    SupervisorOptions opt_;
    std::atomic<bool> shutdown_{false}, restart_requested_{false}, update_pause_{false}, ended_{false};

    mutable Mutex child_mutex_;
    std::shared_ptr<DaemonChild> child_ GUARDED_BY(child_mutex_);

    mutable Mutex state_mutex_;
    std::optional<LastDaemonExit> last_exit_ GUARDED_BY(state_mutex_);
    SupervisorStatus status_ GUARDED_BY(state_mutex_);
    std::string last_stderr_error_ GUARDED_BY(state_mutex_);
    std::set<std::string> reported_ GUARDED_BY(state_mutex_);
    std::optional<std::uint16_t> conflict_reported_port_ GUARDED_BY(state_mutex_);

    Mutex sleep_mutex_;  // shutdown() takes it once after setting shutdown_, so no sleep misses the notice
    CondVar sleep_cv_;
    // The delayed port-conflict notice; it waits through sleep_for, so the
    // shut-down ends it at once.
    Workers notices_{"sidecar"};
    std::thread thread_;
};

}  // namespace tarnwick::gui::sidecar
