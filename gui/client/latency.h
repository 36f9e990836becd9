// Phase timing of an inline rewrite or chat turn: named marks and the one
// summary line written per run.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::gui::client {

struct PhaseTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> marks;
    void mark(std::string name) { marks.emplace_back(std::move(name), std::chrono::steady_clock::now() - start); }
};

// "inline latency [<label>] total_ms=<n> | cumulative: a=1 b=2 | deltas: a+=1 b+=1"
std::string latency_line(const PhaseTimer& timer, const std::string& label,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Writes that line at info level to tarnwick_lib::inline.
void log_latency_marks(const PhaseTimer& timer, const std::string& label);

}  // namespace tarnwick::gui::client
