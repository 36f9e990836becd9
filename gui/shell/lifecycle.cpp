#include "gui/shell/lifecycle.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "core/settings/config.h"
#include "gui/shell/app_info.h"

namespace tarnwick::gui::lifecycle {

namespace fs = std::filesystem;

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::lifecycle");
    return l;
}

// An integer field as signed 64 bits; 0 when absent or of another kind.
std::int64_t int_field(const nlohmann::json& rec, const char* key) {
    if (!rec.is_object()) return 0;
    auto it = rec.find(key);
    if (it == rec.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    return 0;
}

nlohmann::json field(const nlohmann::json& rec, const char* key) {
    if (!rec.is_object()) return nullptr;
    auto it = rec.find(key);
    return it == rec.end() ? nlohmann::json(nullptr) : *it;
}

std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

std::string trim(std::string s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

fs::path data_folder(const Result<config::Config>& settings) {
    const auto& cfg = settings;
    if (cfg && !cfg->identity_path.empty()) {
        auto parent = cfg->identity_path.parent_path();
        return parent.empty() ? fs::path(".") : parent;
    }
    return config::data_dir();
}

fs::path app_data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : ".") / ".local" / "share";
    }
    return base / kIdentifier;
}

void ExitReason::set(const std::string& r) {
    MutexLock l(mutex_);
    if (!reason_) reason_ = r;
}

std::string ExitReason::get() const {
    MutexLock l(mutex_);
    return reason_.value_or("system");
}

void write_json_file(const fs::path& path, const nlohmann::json& value) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << value.dump();
    if (!out || !out.flush()) {
        logger().warn("lifecycle: could not write {}: {}", path.string(), std::generic_category().message(errno));
    }
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

nlohmann::json alive_record(std::int64_t started_at_ms, std::uint32_t pid, std::int64_t heartbeat_at_ms) {
    // nlohmann::json keeps object keys sorted, as the record wants.
    return {{"heartbeat_at_ms", heartbeat_at_ms}, {"pid", pid}, {"started_at_ms", started_at_ms}, {"version", kVersion}};
}

void write_alive_record(const fs::path& folder, std::int64_t started_at_ms, std::uint32_t pid) {
    write_json_file(folder / "app-alive.json", alive_record(started_at_ms, pid, now_ms()));
}

void clear_app_alive(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / "app-alive.json", ec);
}

std::vector<LaunchEvent> check_previous_run(const fs::path& folder, std::int64_t now) {
    std::vector<LaunchEvent> events;
    bool unclean = false, after_update = false;
    if (auto rec = read_json_file(folder / "app-alive.json")) {
        unclean = true;
        std::int64_t hb = int_field(*rec, "heartbeat_at_ms"), st = int_field(*rec, "started_at_ms");
        events.emplace_back("app_unclean_exit", nlohmann::json{{"previous_version", field(*rec, "version")},
                                                               {"previous_uptime_s", non_negative((hb - st) / 1000)},
                                                               {"heartbeat_age_s", non_negative((now - hb) / 1000)}});
        auto v = field(*rec, "version");
        logger().warn("lifecycle: previous run (v{}) did not exit cleanly", v.is_string() ? v.get<std::string>() : "?");
    }
    std::optional<std::string> relaunched_by;
    std::error_code ec;
    if (auto t = read_file(folder / "update-relaunch-by-watchdog")) {
        auto s = trim(*t);
        if (!s.empty()) relaunched_by = s;
    }
    fs::remove(folder / "update-relaunch-by-watchdog", ec);
    if (auto rec = read_json_file(folder / "update-restart-pending.json")) {
        after_update = true;
        events.emplace_back("updater_restart_landed",
                            nlohmann::json{{"from_version", field(*rec, "from_version")},
                                           {"elapsed_ms", non_negative(now - int_field(*rec, "at_ms"))},
                                           {"relaunched_by", relaunched_by ? nlohmann::json(*relaunched_by)
                                                                           : nlohmann::json(nullptr)}});
        fs::remove(folder / "update-restart-pending.json", ec);
    }
    events.emplace_back("app_launch",
                        nlohmann::json{{"unclean_previous_exit", unclean}, {"after_update_restart", after_update}});
    return events;
}

std::optional<LaunchEvent> Heartbeat::tick() {
    write_alive_record(folder_, started_at_ms_, pid_);
    ++ticks_;
    if (ticks_ % 60 != 0) return std::nullopt;
    return LaunchEvent{"app_heartbeat", {{"uptime_s", (now_ms() - started_at_ms_) / 1000}}};
}

}  // namespace tarnwick::gui::lifecycle
