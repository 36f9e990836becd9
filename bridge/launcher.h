// Bringing the daemon up when an MCP client calls a tool while it is down:
// start the desktop program (whose supervisor starts the daemon) and wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// Starts `program --show-companion` detached, standard streams on the null
// device; the error is the system's description.
Result<void> launch_desktop_program(const std::filesystem::path& program);

// Returns when the daemon reports ready; otherwise starts the desktop
// program if nothing listens on the port and polls "/health" until the
// deadline. With nothing listening and no desktop program to start it fails
// at once. The error is the text for the MCP client.
Result<void> ensure_daemon_ready(DaemonClient& client,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::optional<std::filesystem::path>& exe_folder);

}  // namespace tarnwick::bridge
