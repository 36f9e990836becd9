// Names the calling thread, so that top, a profiler or /proc/<pid>/task tell
// a program's threads apart (the kernel keeps the first 15 bytes).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

void name_this_thread(std::string_view name);

// The calling thread's name (empty when it cannot be read).
std::string current_thread_name();

}  // namespace tarnwick
