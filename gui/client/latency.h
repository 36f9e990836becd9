// Phase timing of an inline rewrite or chat turn: named marks and the one
// summary line written per run.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::gui::client {

// Each name is marked once: the first mark of a name wins.
struct PhaseTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> marks;
    void mark(std::string name) { mark_at(std::move(name), std::chrono::steady_clock::now(), false); }
    // A mark at an earlier instant, kept in time order among the others.
    void mark_at(std::string name, std::chrono::steady_clock::time_point at) { mark_at(std::move(name), at, true); }
    bool has(std::string_view name) const;
    // The elapsed time of a mark.
    std::optional<std::chrono::nanoseconds> at(std::string_view name) const;

private:
    void mark_at(std::string name, std::chrono::steady_clock::time_point at, bool sorted);
};

// "inline latency [<label>] total_ms=<n> | cumulative: a=1 b=2 | deltas: a+=1 b+=1"
std::string latency_line(const PhaseTimer& timer, const std::string& label,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Writes that line at info level to tarnwick_lib::inline.
void log_latency_marks(const PhaseTimer& timer, const std::string& label);

}  // namespace tarnwick::gui::client
