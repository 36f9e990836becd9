// Ending a running Claude Desktop and starting it again from the same
// program, so that it reads its MCP configuration anew (it reads it only
// when it starts). Its processes are found through /proc: those of this
// user whose program file has one of the names Claude Desktop runs under.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::registration {

struct ClaudeRestartOptions {
    // Program file names, compared exactly: "Claude" as the app names its
    // program, "claude-desktop" as Linux packages of it do. Not "claude",
    // the command-line Claude Code, which must be left running.
    std::vector<std::string> program_names = {"Claude", "claude-desktop"};
    // How often, and how far apart, the end of the old process is checked
    // before the program is started again anyway.
    int checks = 20;
    std::chrono::milliseconds check_every{150};
};

// The programs of this user's running processes that have one of the
// names, with their process ids.
struct RunningProgram {
    int pid = 0;
    std::filesystem::path program;
};
std::vector<RunningProgram> running_programs(const std::vector<std::string>& names);

// Blocking. Not running: says so and succeeds. Otherwise asks every such
// process to end, waits for them, and starts the first one's program again
// without arguments and without waiting for it. Errors: "relaunching
// <path>" with the system's reason.
Result<void> restart_claude_desktop(const ClaudeRestartOptions& options);

}  // namespace tarnwick::registration
