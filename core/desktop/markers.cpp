#include "core/desktop/markers.h"

#include <nlohmann/json.hpp>

namespace tarnwick::markers {
namespace fs = std::filesystem;
namespace {

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Beside the database first (a bare database file name means the current
// folder), then beside the identity file.
bool marker_present(const config::Config& config, const char* name) {
    if (!config.db_path.empty() && present(config.db_path.parent_path() / name)) return true;
    return present(config.identity_path.parent_path() / name);
}

}  // namespace

std::optional<fs::path> db_corrupt_marker_path(const fs::path& db_path) {
    if (!db_path.has_parent_path()) return std::nullopt;
    return db_path.parent_path() / ".db-corrupt";
}

bool db_corrupt_marker_present(const fs::path& db_path) {
    auto p = db_corrupt_marker_path(db_path);
    return p && present(*p);
}

bool db_io_marker_present(const config::Config& config) { return marker_present(config, ".db-io"); }
bool db_readonly_marker_present(const config::Config& config) { return marker_present(config, ".db-readonly"); }
bool db_full_marker_present(const config::Config& config) { return marker_present(config, ".db-full"); }

HealthReplyOrigin parse_daemon_health(std::uint16_t status, std::string_view body) {
    if (status != 200) return HealthReplyOrigin::NotOurs;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return HealthReplyOrigin::NotOurs;
    const auto st = j.find("status");
    if (st == j.end() || !st->is_string()) return HealthReplyOrigin::NotOurs;
    const auto& s = st->get_ref<const std::string&>();
    if (s != "ok" && s != "starting") return HealthReplyOrigin::NotOurs;
    const auto svc = j.find("service");
    if (svc == j.end()) return HealthReplyOrigin::Unnamed;
    if (svc->is_string() && svc->get_ref<const std::string&>() == "tarnwick_d") return HealthReplyOrigin::Ours;
    return HealthReplyOrigin::NotOurs;
}

bool is_daemon_error_body(std::string_view body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto e = j.find("error");
    if (e == j.end() || !e->is_string()) return false;
    for (const auto& [k, v] : j.items())
        if (k != "error" && k != "detail" && k != "kind") return false;
    return true;
}

}  // namespace tarnwick::markers
