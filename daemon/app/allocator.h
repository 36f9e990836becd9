// The C library allocator's per-thread caches, turned off for the daemon.
//
// Each of the daemon's threads (one per processor for I/O, twice that for
// blocking work) keeps a cache of the small blocks it freed, which nothing
// but that thread's own next allocations ever takes back and which
// malloc_trim cannot hand back. When the machine is busy, work spreads over
// more of the threads and each fills its cache: the daemon's memory steps up
// with every spell of load and stays there. The caches can only be chosen
// when the program starts (the GLIBC_TUNABLES variable), so the daemon
// starts itself again, under the same process id, with them off, and gives
// the programs it starts the environment it was started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::allocator {

// The variable the C library reads its allocator settings from.
inline constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
// Holds what kTunablesVariable was before the start again ("-" when it was
// not set, else "=" and its value), until the environment is given back.
inline constexpr const char* kSavedVariable = "TARNWICK_SAVED_GLIBC_TUNABLES";
inline constexpr std::string_view kCachesOff = "glibc.malloc.tcache_count=0";

// The settings to start again with: `current` (nullopt when unset) with the
// caches off added; nullopt when `current` already sets the caches' size
// (the user's own choice stands) or the caches are off already.
std::optional<std::string> tunables_with_caches_off(std::optional<std::string_view> current);

// First thing in main, before any thread exists. When the caches are still
// on, replaces this process with the same program and arguments, caches off
// (returns only when that fails, running on as it is). After the start
// again, sets the environment back to what it was, so that the programs the
// daemon starts get the user's own allocator settings.
void run_with_thread_caches_off(char** argv);

// The environment given back (kSavedVariable read and removed). Exposed for
// its test; run_with_thread_caches_off calls it.
void restore_environment();

}  // namespace tarnwick::allocator
