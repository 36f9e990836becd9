// Processes of this machine as /proc shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace tarnwick::platform::linux_backend {

// Full path of the process's program, failing like the desktop call:
// "invalid_argument" for pid 0 or a path of buffer_units UTF-16 units or
// more, "element_gone" for a process that does not exist, "access_denied"
// for one the caller may not inspect.
Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units,
                                       const std::filesystem::path& proc_root = "/proc");
Result<ProcessId> parent_process_id(ProcessId pid, const std::filesystem::path& proc_root = "/proc");
// Start of the process in 100 ns units since 1601-01-01 UTC.
Result<std::uint64_t> process_start_time(ProcessId pid, const std::filesystem::path& proc_root = "/proc");

// The command line of the process (/proc/PID/cmdline, one argument per NUL),
// failing like process_image_path; a kernel thread or a zombie has none.
Result<std::vector<std::string>> process_arguments(ProcessId pid, const std::filesystem::path& proc_root = "/proc");

// The fields after the command name of a /proc/PID/stat line (the name may
// hold spaces and parentheses, so the last ')' ends it); field 3 (state) is
// index 0 of the result.
std::vector<std::string_view> stat_fields(std::string_view stat_line);

}  // namespace tarnwick::platform::linux_backend
