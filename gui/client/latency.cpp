#include "gui/client/latency.h"

#include <algorithm>

#include "base/log.h"

namespace tarnwick::gui::client {
namespace {
long long ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

bool PhaseTimer::has(std::string_view name) const { return at(name).has_value(); }

std::optional<std::chrono::nanoseconds> PhaseTimer::at(std::string_view name) const {
    for (const auto& [n, t] : marks)
        if (n == name) return t;
    return std::nullopt;
}

void PhaseTimer::mark_at(std::string name, std::chrono::steady_clock::time_point when, bool sorted) {
    if (has(name)) return;
    const auto elapsed = when < start ? std::chrono::nanoseconds{0} : std::chrono::nanoseconds(when - start);
    if (!sorted) {
        marks.emplace_back(std::move(name), elapsed);
        return;
    }
    auto pos = std::upper_bound(marks.begin(), marks.end(), elapsed,
                                [](std::chrono::nanoseconds e, const auto& m) { return e < m.second; });
    marks.insert(pos, {std::move(name), elapsed});
}

std::string latency_line(const PhaseTimer& t, const std::string& label, std::chrono::steady_clock::time_point now) {
    std::string cumulative, deltas;
    std::chrono::nanoseconds prev{0};
    for (const auto& [name, at] : t.marks) {
        if (!cumulative.empty()) cumulative += ' ', deltas += ' ';
        cumulative += name + "=" + std::to_string(ms(at));
        deltas += name + "+=" + std::to_string(at < prev ? 0 : ms(at - prev));
        prev = at;
    }
    const long long total = now < t.start ? 0 : ms(now - t.start);
    return "inline latency [" + label + "] total_ms=" + std::to_string(total) + " | cumulative: " + cumulative +
           " | deltas: " + deltas;
}

void log_latency_marks(const PhaseTimer& timer, const std::string& label) {
    const auto logger = log::get("tarnwick_lib::inline");
    if (!logger.enabled(log::Level::info)) return;
    logger.write(log::Level::info, latency_line(timer, label));
}

}  // namespace tarnwick::gui::client
