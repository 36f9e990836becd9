#include "daemon/app/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarnwick::allocator {

namespace {

constexpr const char* kVariable = "GLIBC_TUNABLES";
// Set for the second start only: says the entry at the end of the variable
// is the daemon's own.
constexpr const char* kAddedMark = "TARNWICK_ALLOCATOR_TUNED";

std::string separator_and_entry() { return ":" + std::string(kNoThreadCaches); }

void put_back(std::optional<std::string> value) {
    if (value)
        ::setenv(kVariable, value->c_str(), 1);
    else
        ::unsetenv(kVariable);
}

}  // namespace

std::optional<std::string> tunables_to_start_with(const char* found) {
    const std::string_view v = found ? found : "";
    if (v.find("glibc.malloc.tcache_count=") != std::string_view::npos) return std::nullopt;
    if (v.empty()) return std::string(kNoThreadCaches);
    return std::string(v) + separator_and_entry();
}

std::optional<std::string> tunables_as_found(std::string_view started_with) {
    if (started_with == kNoThreadCaches) return std::nullopt;
    if (started_with.ends_with(separator_and_entry()))
        started_with.remove_suffix(separator_and_entry().size());
    return std::string(started_with);
}

void set_up(char** argv) {
    if (std::getenv(kAddedMark)) {
        ::unsetenv(kAddedMark);
        const char* v = std::getenv(kVariable);
        put_back(tunables_as_found(v ? v : ""));
    } else if (const char* found = std::getenv(kVariable); auto with = tunables_to_start_with(found)) {
        const std::optional<std::string> before = found ? std::optional<std::string>(found) : std::nullopt;
        ::setenv(kVariable, with->c_str(), 1);
        ::setenv(kAddedMark, "1", 1);
        // Through the program's own path, not /proc/self/exe: the process
        // takes its name from the path it is started by, and the desktop
        // program and the user's tools know it as tarnwick_d.
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) ::execv(self.c_str(), argv);
        // Not started again: go on with the caches and the environment as
        // it was.
        ::unsetenv(kAddedMark);
        put_back(before);
    }
    // A few arenas shared by every thread (one per thread would each keep
    // what its thread freed), and blocks of 256 KiB and more (request bodies,
    // large results) mapped on their own, so that freeing one gives it back
    // at once. Fixing the threshold keeps glibc from raising it after each
    // large block is freed.
    ::mallopt(M_ARENA_MAX, 4);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace tarnwick::allocator
