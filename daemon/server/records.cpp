#include "daemon/server/records.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnwick::server {

namespace {
nlohmann::json opt_text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }
}  // namespace

std::string local_time_text(std::int64_t unix_s) {
    if (unix_s < std::numeric_limits<std::time_t>::min() || unix_s > std::numeric_limits<std::time_t>::max())
        return std::to_string(unix_s);
    const std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::to_string(unix_s);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    if (n == 0) return std::to_string(unix_s);
    return std::string(buf, n);
}

nlohmann::json snapshot_json(const db::Snapshot& s) {
    return {
        {"snapshot_id", s.snapshot_id},
        {"app", s.app},
        {"window_title", s.window_title},
        {"url", opt_text(s.url)},
        {"domain", opt_text(s.domain)},
        {"content", s.content},
        {"captured_at", local_time_text(s.captured_at)},
        {"last_seen_at", local_time_text(s.last_seen_at)},
        {"duration_s", std::isfinite(s.duration_s) ? nlohmann::json(s.duration_s) : nlohmann::json()},
        {"sighting_count", s.sighting_count},
        {"focused_name", opt_text(s.focused_name)},
        {"focused_role", opt_text(s.focused_role)},
        {"focused_path", opt_text(s.focused_path)},
    };
}

}  // namespace tarnwick::server
