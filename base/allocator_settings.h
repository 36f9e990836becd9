// The C library allocator's settings the daemon runs under, chosen for a
// process that serves one user for days from a few dozen threads:
//
// - no per-thread caches: each thread keeps a cache of the small blocks it
//   freed, which nothing but that thread's own next allocations ever takes
//   back and which malloc_trim cannot hand back; when the machine is busy,
//   work spreads over more of the threads and each fills its cache, so the
//   memory steps up with every spell of load and stays there;
// - four arenas shared by every thread (by default one per thread of the
//   pools, up to eight per processor, each keeping what its threads freed).
//   Fewer hold hardly less: under the soak's load two held ~1 MB less at
//   the same minute, and under 16 connections at once they served half the
//   to-do lists and two thirds of the searches a second that four did, and
//   kept more afterwards (bench/allocator_bench.sh);
// - blocks of 256 KiB and more (request bodies, large results) mapped on
//   their own, so that freeing one gives it back at once; a fixed threshold
//   also keeps the C library from raising it after each large block freed.
//
// The C library reads them (the GLIBC_TUNABLES variable) only when a program
// starts. The desktop program starts the daemon with them; a daemon started
// otherwise starts itself again with them (daemon/app/allocator.h). Either
// way the daemon is told what the variable was before, and gives the
// programs it starts the environment the user had.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::allocator {

// The variable the C library reads its allocator settings from.
inline constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
// Holds what kTunablesVariable was before the daemon's settings were added
// ("-" when it was not set, else "=" and its value), until the daemon gives
// the environment back.
inline constexpr const char* kSavedVariable = "TARNWICK_SAVED_GLIBC_TUNABLES";

// The daemon's settings, each "name=value".
inline constexpr std::string_view kDaemonSettings[] = {
    "glibc.malloc.tcache_count=0",
    "glibc.malloc.arena_max=4",
    "glibc.malloc.mmap_threshold=262144",
};

// `current` (the variable's value, nullopt when unset) with each of the
// daemon's settings added that it does not set already (a setting the user
// chose stands); nullopt when there is nothing to add.
std::optional<std::string> tunables_for_daemon(std::optional<std::string_view> current);

// The variables to start the daemon with from an environment whose
// kTunablesVariable is `current`: the daemon's settings and kSavedVariable;
// none when there is nothing to add.
std::map<std::string, std::string> daemon_start_variables(std::optional<std::string_view> current);

}  // namespace tarnwick::allocator
