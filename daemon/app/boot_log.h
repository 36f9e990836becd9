// boot.log: a small append-only file for the few lines that must survive even
// when nothing else works (the start line, crashes, runtime stalls). The
// desktop program reads it when the daemon does not come up.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::boot_log {

// "boot.log" in the application folder "tarnwick" of the roaming
// application-data folder; nothing when that folder cannot be found. Pure.
std::optional<std::filesystem::path> path();
// The folder that holds boot.log (also the runtime-stall marker folder).
std::optional<std::filesystem::path> folder();

// "2026-03-14T08:15:02.431+00:00": RFC 3339 in UTC, with a fraction only
// when it is not zero (3, 6 or 9 digits, as few as needed).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// "[<time>] v<version> linux <message>\n": the version and the platform
// the line was written on.
std::string format_line(std::chrono::system_clock::time_point t, std::string_view message);

// Appends one line to `file` (creating its folder), or, when that fails,
// writes "tarnwick_d boot: " + the line to standard error. Never fails and
// keeps no file open, so any thread may call it at any time.
void append_line_to(const std::optional<std::filesystem::path>& file, std::string_view message);
// The same for the daemon's own boot.log.
void append_line(std::string_view message);

// The start line's argument list: ["--help", "--reset-db"], each argument
// quoted with backslash escapes for quotes, backslashes and control
// characters.
std::string format_args(int argc, char** argv);

// Installs a terminate handler that appends "PANIC: " and the report to the
// boot log before the previous handler runs.
void install_terminate_handler();
// Appends "PANIC: <where>: <what>" for an exception that ended a task or the
// entry; the process goes on (or ends) as its caller decides.
void record_uncaught_exception(std::string_view where, std::string_view what);

}  // namespace tarnwick::boot_log
