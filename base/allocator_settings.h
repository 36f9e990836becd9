// The C library allocator's settings the daemon runs under, chosen for a
// process that serves one user for days from a few dozen threads:
//
// - no per-thread caches: each thread keeps a cache of the small blocks it
//   freed, which nothing but that thread's own next allocations ever takes
//   back and which malloc_trim cannot hand back; when the machine is busy,
//   work spreads over more of the threads and each fills its cache, so the
//   memory steps up with every spell of load and stays there;
// - two arenas shared by every thread (by default one per thread of the
//   pools, up to eight per processor, each keeping what its threads freed).
//   Each arena keeps its own scattered free blocks, which malloc_trim cannot
//   hand back while live blocks sit between them: over a 60-minute soak
//   with four, the heap's 5-minute highs rose 20.4 -> 28.8 MB (40.9 %) over
//   the second half while a heap profile found at most 5.5 MB allocated;
//   with two they rose 18.4 -> 20.7 MB (17.0 %), 6.6-8.2 MB allocated and
//   5.4-6.6 MB free in the allocator. At 12 minutes one, two and four
//   held 7.9, 9.4 and 10.0 MB in the arenas. One serializes every thread on
//   a single lock and served half the /health requests a second of two
//   under 16 connections; two answer /health and the kept connections as
//   fast as four, and a burst of 16 to-do lists at once at half the rate
//   (bench/allocator_bench.sh, bench/http_load.sh);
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
    "glibc.malloc.arena_max=2",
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
