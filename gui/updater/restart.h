// The restart after an installed update: the new program in place of this
// one (the same command line), after this run's exit path. A new program
// that cannot be started is found before anything stops, so that this run
// keeps going; an exec that fails past the exit path leaves at least the
// daemon running, started on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui::updater {

// Why `program` cannot be started by this user; none when it can.
std::optional<std::string> cannot_start(const std::optional<std::filesystem::path>& program);

struct RestartDeps {
    std::optional<std::filesystem::path> program;  // the installed program (this program's own path)
    std::vector<std::string> argv;                 // the command line this run was started with
    std::filesystem::path daemon_program;          // started alone when the exec fails
    // The new program cannot be started: this run goes on (the daemon comes
    // back, the user is told).
    std::function<void(const std::string& why)> keep_running;
    // Before anything stops: the restart is recorded.
    std::function<void()> record_restart;
    // Runs a job on the main thread, where the exit path and the exec happen.
    std::function<void(std::function<void()>)> on_main;
    // The run's exit path and the release of what the new program takes over
    // (the single-instance lock).
    std::function<void()> exit_path;
    // Ends the main loop after a failed exec.
    std::function<void()> quit_loop;
};

// Restarts into the installed program; false (keep_running called) when it
// cannot be started.
bool restart_into_installed(RestartDeps deps);

}  // namespace tarnwick::gui::updater
