#include "daemon/registration/registration.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/account/auth.h"
#include "core/account/auth_stand_in.h"
#include "core/privacy/private_window.h"
#include "core/settings/config.h"
#include "core/desktop/programs.h"
#include "daemon/registration/claude_restart.h"
#include "daemon/registration/files.h"
#include "daemon/registration/staging.h"
#include "platform/known_folders.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const log::Logger& registration_log() {
    static const auto l = log::get("tarnwick_d::mcp::registration");
    return l;
}

constexpr std::string_view kClaudeDesktop = "Claude Desktop";

// The bridge program: beside the daemon in an install, in the build
// tree's bridge folder in a build.
Result<fs::path> locate_bridge(const Environment& env) {
    auto exe = env.exe_path();
    if (!exe) return fail(std::move(exe).error().context("cannot determine current exe path"));
    if (!exe->has_parent_path()) return fail("exe has no parent dir");
    if (auto bridge = programs::locate(*exe, programs::kBridgeProgram)) return *bridge;
    return fail(fmt::format("{} not found next to {} nor in the build tree's bridge folder — build or install all "
                            "three programs",
                            kBridgeProgram, path_text(*exe)));
}

}  // namespace

Result<fs::path> current_exe() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
}

Result<void> restart_claude_desktop() { return restart_claude_desktop(ClaudeRestartOptions{}); }

Environment Environment::from_system() {
    Environment env;
    env.exe_path = [] { return current_exe(); };
    // Without an account service, a user of their own endpoint is ready
    // once the onboarding consent is given.
    env.signed_in = [] { return auth::ready_as_signed_in(config::data_dir(), private_window::seed_consent_path()); };
    if (auto p = platform::profile_dir()) env.profile = *p;
    if (auto l = platform::local_appdata_dir()) env.local_appdata = *l;
    env.folders = client_folders();
    env.restart_claude = [] { return restart_claude_desktop(); };
    return env;
}

std::optional<fs::path> marker_path(const Environment& env) {
    if (!env.profile) return std::nullopt;
    return *env.profile / ".tarnwick" / "mcp-registration.json";
}

fs::path opt_out_path(const Environment& env) {
    return env.profile.value_or(fs::path(".")) / ".tarnwick" / ".mcp-disabled";
}

bool is_opted_out(const Environment& env) { return path_exists(opt_out_path(env)); }

json empty_marker() { return json{{"clients", json::object()}}; }

json load_marker(const fs::path& path) {
    auto text = read_utf8(path);
    if (!text) return empty_marker();
    try {
        auto doc = json::parse(*text);
        if (doc.is_object()) return doc;
    } catch (const json::exception&) {
    }
    return empty_marker();
}

Result<void> write_json_pretty(const fs::path& path, const json& doc) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(system_error("creating " + path_text(path.parent_path()), ec));
    }
    return replace_file(path, doc.dump(2));
}

Mutex& registration_mutex() {
    static Mutex mu;
    return mu;
}

namespace {

void tidy_skills(const Environment& env) REQUIRES(registration_mutex()) {
    const auto mpath = marker_path(env);
    if (!mpath) return;
    json marker = load_marker(*mpath);
    if (!remove_stale_skills(marker, env.profile)) return;
    if (auto w = write_json_pretty(*mpath, marker); !w)
        registration_log().warn("Could not persist MCP registration marker: {}", w.error().to_string());
}

}  // namespace

void tidy_skills_locked(const Environment& env) {
    MutexLock lock(registration_mutex());
    tidy_skills(env);
}

void register_all(const Environment& env) {
    tidy_skills(env);
    if (is_opted_out(env)) {
        registration_log().info("MCP registration disabled by the user — skipping");
        return;
    }
    if (!env.signed_in()) {
        registration_log().info("Not signed in — MCP registration deferred until sign-in");
        return;
    }
    auto bridge = locate_bridge(env);
    if (!bridge) {
        registration_log().warn("Cannot locate tarnwick-mcp — MCP registration skipped: {}", bridge.error().to_string());
        return;
    }
    fs::path command = *bridge;
    if (auto stable = stage_stable_copy(env.local_appdata, *bridge))
        command = *stable;
    else
        registration_log().warn("could not stage stable tarnwick-mcp copy ({}); using bundled path", stable.error().to_string());
    const std::string command_text = path_text(command);

    const auto mpath = marker_path(env);
    json marker = mpath ? load_marker(*mpath) : empty_marker();
    if (!marker.contains("clients") || !marker["clients"].is_object()) marker["clients"] = json::object();
    bool clients_dirty = false;
    if (!(marker.contains("command") && marker["command"] == command_text)) {
        marker["command"] = command_text;
        clients_dirty = true;
    }

    std::vector<std::string> newly_registered;
    for (const auto& row : known_clients(env.folders)) {
        json& records = marker["clients"];
        if (auto r = records.find(row.label); r != records.end() && *r == command_text) {
            registration_log().info("Already registered (marker); skipping client=\"{}\"", row.label);
            continue;
        }
        auto outcome = row.register_bridge(command);
        if (!outcome) {
            registration_log().warn("Registration failed: {} client=\"{}\"", outcome.error().to_string(), row.label);
            continue;
        }
        switch (*outcome) {
            case RegisterOutcome::NotInstalled: continue;
            case RegisterOutcome::Registered:
                registration_log().info("Registered tarnwick-mcp client=\"{}\"", row.label);
                newly_registered.push_back(row.label);
                break;
            case RegisterOutcome::Updated: registration_log().info("Updated tarnwick-mcp path client=\"{}\"", row.label); break;
            case RegisterOutcome::UpToDate: registration_log().info("Already up to date client=\"{}\"", row.label); break;
        }
        records[row.label] = command_text;
        clients_dirty = true;
    }

    const bool skills_dirty = install_skills(marker, env.profile);
    if (mpath && (clients_dirty || skills_dirty))
        if (auto w = write_json_pretty(*mpath, marker); !w)
            registration_log().warn("Could not persist MCP registration marker: {}", w.error().to_string());

    for (const auto& label : newly_registered) {
        if (!label.starts_with(kClaudeDesktop)) continue;
        if (auto r = env.restart_claude(); !r)
            registration_log().warn("Claude Desktop auto-restart skipped: {}", r.error().to_string());
        break;
    }
}

void run_locked(const Environment& env) {
    MutexLock lock(registration_mutex());
    register_all(env);
}

Result<void> set_enabled(bool enabled, const Environment& env) {
    MutexLock lock(registration_mutex());
    const fs::path opt_out = opt_out_path(env);
    if (enabled) {
        std::error_code ec;
        fs::remove(opt_out, ec);
        if (ec) return fail(system_error("removing " + path_text(opt_out), ec));
        register_all(env);
        return {};
    }

    std::error_code ec;
    fs::create_directories(opt_out.parent_path(), ec);
    if (ec) return fail(system_error("creating " + path_text(opt_out.parent_path()), ec));
    if (auto w = replace_file(opt_out, "1"); !w) return fail(std::move(w).error());

    const auto mpath = marker_path(env);
    json marker = mpath ? load_marker(*mpath) : empty_marker();
    std::vector<std::string> failures;
    bool restart = false;
    for (const auto& row : known_clients(env.folders)) {
        auto removed = row.unregister();
        if (!removed) {
            registration_log().warn("Unregister failed: {} client=\"{}\"", removed.error().to_string(), row.label);
            failures.push_back(fmt::format("{} ({})", row.display, outer_message(removed.error())));
        } else if (*removed) {
            registration_log().info("Removed tarnwick MCP entry client=\"{}\"", row.label);
            if (row.label.starts_with(kClaudeDesktop)) restart = true;
        }
        if (marker.contains("clients") && marker["clients"].is_object()) marker["clients"].erase(row.label);
    }
    if (mpath)
        if (auto w = write_json_pretty(*mpath, marker); !w)
            registration_log().warn("MCP marker cleanup failed: {}", w.error().to_string());
    if (restart)
        if (auto r = env.restart_claude(); !r)
            registration_log().warn("Claude Desktop restart after MCP opt-out skipped: {}", r.error().to_string());
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return fail("tarnwick may still be registered in: " + joined);
    }
    return {};
}

bool is_installed_build(const Result<fs::path>& exe) {
    if (!exe) return false;
    const std::string p = path_text(*exe);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find_first_of("\\/", start);
        if (end == std::string::npos) end = p.size();
        if (text::to_lower_ascii(std::string_view(p).substr(start, end - start)) == "target") return false;
        start = end + 1;
    }
    // This tree is built with CMake, into a folder of the builder's choice
    // ("build" by default): a program below a folder that holds the build's
    // CMakeCache.txt was never installed.
    std::error_code ec;
    for (fs::path dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return false;
        if (dir == dir.parent_path()) break;
    }
    return true;
}

}  // namespace tarnwick::registration
