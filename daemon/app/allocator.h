// The allocator's settings for the daemon, made first thing in main.
//
// glibc keeps a cache of freed small blocks for every thread (up to seven of
// each of 64 sizes). The daemon runs some fifty threads (its I/O threads and
// its blocking pool); what each of them keeps is counted as in use, is never
// handed back by malloc_trim, and grows with the number of threads that the
// load of the moment happens to wake: about half of the daemon's heap in a
// long run. These caches can only be turned off through GLIBC_TUNABLES, which
// the C library reads when a program starts; so the daemon starts itself
// once more with them off, and then puts the variable back as it found it
// for the programs it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::allocator {

// The tunable the daemon runs with.
inline constexpr std::string_view kNoThreadCaches = "glibc.malloc.tcache_count=0";

// GLIBC_TUNABLES to start again with, given the value found (nullptr when
// unset): the value with kNoThreadCaches added last, or nothing when it
// already sizes the thread caches (this start, or the user's own choice).
std::optional<std::string> tunables_to_start_with(const char* found);

// The value as it was before tunables_to_start_with added the entry
// (nothing: the variable was unset).
std::optional<std::string> tunables_as_found(std::string_view started_with);

// Starts the program again (same process, same arguments) with the thread
// caches off unless they are already sized; in the start that follows, puts
// GLIBC_TUNABLES back as found. Then a few shared arenas, and large blocks
// mapped on their own. Returns only in the start that goes on.
void set_up(char** argv);

}  // namespace tarnwick::allocator
