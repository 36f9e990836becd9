#include "daemon/app/allocator.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarnwick::allocator {

namespace {

constexpr std::string_view kCacheCountName = "glibc.malloc.tcache_count";

// The settings are "name=value" items separated by colons.
bool sets_cache_count(std::string_view tunables) {
    while (!tunables.empty()) {
        const auto colon = tunables.find(':');
        const std::string_view item = tunables.substr(0, colon);
        if (item.substr(0, item.find('=')) == kCacheCountName) return true;
        if (colon == std::string_view::npos) break;
        tunables.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> tunables_with_caches_off(std::optional<std::string_view> current) {
    if (!current || current->empty()) return std::string(kCachesOff);
    if (sets_cache_count(*current)) return std::nullopt;
    std::string out(*current);
    out += ':';
    out += kCachesOff;
    return out;
}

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

void run_with_thread_caches_off(char** argv) {
    if (std::getenv(kSavedVariable)) {
        restore_environment();
        return;
    }
    const char* found = std::getenv(kTunablesVariable);
    const auto wanted = tunables_with_caches_off(found ? std::optional<std::string_view>(found) : std::nullopt);
    if (!wanted) return;
    const std::string saved = found ? "=" + std::string(found) : std::string("-");
    if (::setenv(kSavedVariable, saved.c_str(), 1) != 0 || ::setenv(kTunablesVariable, wanted->c_str(), 1) != 0) {
        restore_environment();
        return;
    }
    // The program's own file, whatever path it was started by; by its real
    // path, since a process takes its name from the file it runs.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) ::execv(self.c_str(), argv);
    // Not started again (no /proc, say): run on with the caches as they are.
    restore_environment();
}

}  // namespace tarnwick::allocator
