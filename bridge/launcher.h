// Bringing the daemon up when an MCP client calls a tool while it is down:
// start the desktop program (whose supervisor starts the daemon) and wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/result.h"

namespace tarnwick::bridge {

class DaemonClient;

// The desktop program's file name on this system.
inline constexpr const char* kDesktopProgramName = "tarnwick";
inline constexpr const char* kAppPathFileName = "tarnwick-app.path";
inline constexpr std::chrono::seconds kReadyWait{60};

// Folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> own_executable_folder();

// The desktop program beside the bridge, or the one `tarnwick-app.path`
// beside the bridge names, or the build tree's (gui/ beside bridge/).
std::optional<std::filesystem::path> find_desktop_program(const std::filesystem::path& exe_folder);

// A TCP connect to 127.0.0.1:port that gives up after `limit`.
bool port_accepts_connections(std::uint16_t port, std::chrono::milliseconds limit);

// Starts `program --show-companion` in a process group of its own, standard
// streams on the null device; its process id, or the system's description.
Result<pid_t> launch_desktop_program(const std::filesystem::path& program);

// Why a started desktop program failed, once it has ended with a failure;
// nothing while it runs or after a clean exit.
std::optional<std::string> failed_start(pid_t pid);

// The text for the MCP client when the started program ended in failure.
std::string launch_failure_text(const std::filesystem::path& program, const std::string& why);

// Returns when the daemon reports ready; otherwise starts the desktop
// program if nothing listens on the port and polls the health route until the
// deadline. With nothing listening and no desktop program to start, or when
// the started program ends in failure, it fails at once. The error is the text for the MCP client.
Result<void> ensure_daemon_ready(DaemonClient& client,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::optional<std::filesystem::path>& exe_folder);

}  // namespace tarnwick::bridge
