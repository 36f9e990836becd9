#include "daemon/app/allocator.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarnwick::allocator {

void restore_environment() {
    const char* saved = std::getenv(kSavedVariable);
    if (!saved) return;
    const std::string before = saved;
    if (!before.empty() && before.front() == '=')
        (void)::setenv(kTunablesVariable, before.c_str() + 1, 1);
    else
        (void)::unsetenv(kTunablesVariable);
    (void)::unsetenv(kSavedVariable);
}

void run_with_daemon_settings(char** argv) {
    // Set by whoever added the settings: they are in force.
    if (std::getenv(kSavedVariable)) {
        restore_environment();
        return;
    }
    const char* found = std::getenv(kTunablesVariable);
    const auto variables = daemon_start_variables(found ? std::optional<std::string_view>(found) : std::nullopt);
    if (variables.empty()) return;
    // What it was first, so that a failure on the way puts it back.
    if (::setenv(kSavedVariable, variables.at(kSavedVariable).c_str(), 1) != 0 ||
        ::setenv(kTunablesVariable, variables.at(kTunablesVariable).c_str(), 1) != 0) {
        restore_environment();
        return;
    }
    // The program's own file, whatever path it was started by; by its real
    // path, since a process takes its name from the file it runs.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) ::execv(self.c_str(), argv);
    // Not started again (no /proc, say): run on with the C library's defaults.
    restore_environment();
}

}  // namespace tarnwick::allocator
