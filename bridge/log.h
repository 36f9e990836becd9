// The bridge's log: plain text lines on standard error, each beginning with
// "[tarnwick-mcp] ". Standard output belongs to the protocol alone.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::bridge {

// Writes "[tarnwick-mcp] " + message + "\n" in one piece, so lines from
// different threads never interleave.
void log_line(std::string_view message);

// Tests capture the log; nullptr restores standard error.
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace tarnwick::bridge
