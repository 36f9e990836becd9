#include "gui/updater/updater.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "core/net/http.h"
#include "gui/shell/lifecycle.h"
#include "gui/updater/minisign.h"

namespace tarnwick::gui::updater {

namespace fs = std::filesystem;

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::updater");
    return l;
}

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}



// Splits "0.1.9-beta.1" into numbers and the pre-release text.
std::pair<std::vector<long long>, std::string> version_parts(const std::string& v) {
    std::string core = v, pre;
    if (auto dash = v.find_first_of("-+"); dash != std::string::npos) {
        core = v.substr(0, dash);
        pre = v[dash] == '-' ? v.substr(dash + 1) : "";
    }
    std::vector<long long> nums;
    std::size_t pos = 0;
    while (pos <= core.size()) {
        auto dot = core.find('.', pos);
        auto part = core.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        long long n = 0;
        for (char c : part) n = std::isdigit(static_cast<unsigned char>(c)) ? n * 10 + (c - '0') : n;
        nums.push_back(n);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return {nums, pre};
}
}  // namespace

UpdateSettings read_update_settings(const fs::path& config_file) {
    UpdateSettings s;
    try {
        auto t = toml::parse_file(config_file.string());
        s.server_base_url = t["update_server_base_url"].value_or(std::string());
        s.public_key = t["update_public_key"].value_or(std::string());
    } catch (const std::exception&) {
        // A missing or broken file: no updates.
    }
    while (!s.server_base_url.empty() && s.server_base_url.back() == '/') s.server_base_url.pop_back();
    return s;
}

int compare_versions(const std::string& a, const std::string& b) {
    auto [na, pa] = version_parts(a);
    auto [nb, pb] = version_parts(b);
    for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
        long long x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa == pb) return 0;
    if (pa.empty()) return 1;
    if (pb.empty()) return -1;
    return pa < pb ? -1 : 1;
}

Result<std::optional<Release>> newer_release(const std::string& manifest_json, const std::string& current,
                                             const std::string& platform) {
    auto m = nlohmann::json::parse(manifest_json, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return fail("update manifest is not a JSON object");
    if (!m.contains("version") || !m["version"].is_string()) return fail("update manifest has no version");
    std::string version = m["version"].get<std::string>();
    if (!version.empty() && version[0] == 'v') version.erase(0, 1);
    if (compare_versions(version, current) <= 0) return std::optional<Release>{};
    const auto& p = m.value("platforms", nlohmann::json::object());
    if (!p.is_object() || !p.contains(platform) || !p[platform].is_object())
        return fail(fmt::format("update manifest offers nothing for {}", platform));
    const auto& e = p[platform];
    if (!e.contains("url") || !e["url"].is_string() || !e.contains("signature") || !e["signature"].is_string())
        return fail("update manifest entry needs a url and a signature");
    return std::optional<Release>(Release{version, e["url"].get<std::string>(), e["signature"].get<std::string>()});
}

std::string outcome_name(Outcome o) {
    switch (o) {
        case Outcome::UpToDate: return "up to date";
        case Outcome::Installed: return "installed";
        case Outcome::ManagedOff: return "managed off";
        case Outcome::NotConfigured: return "not configured";
    }
    return "?";
}

bool allowed_update_address(const std::string& url, bool loopback_http) {
    if (url.starts_with("https://")) return url.size() > 8;
    if (!loopback_http || !url.starts_with("http://")) return false;
    // The host part, up to the port, path or end.
    auto rest = std::string_view(url).substr(7);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    const bool loopback_v4 = host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
    return host == "localhost" || host == "[::1]" || loopback_v4;
}

Result<std::string> http_get(const std::string& url, std::size_t cap, std::chrono::milliseconds timeout,
                             bool loopback_http) {
    if (!allowed_update_address(url, loopback_http))
        return fail("update address must be https: " + url.substr(0, 200));
    std::string body;
    bool too_large = false;
    bool bad_redirect = false;
    net::Request r;
    r.url = url;
    r.max_redirects = 5;
    r.timeout = timeout;
    r.on_header = [&](std::string_view name, std::string_view value) {
        if (name == "location" && !bad_redirect) {
            // A relative location stays on the address already allowed.
            std::string target(value);
            if (target.find("://") != std::string::npos && !allowed_update_address(target, loopback_http))
                bad_redirect = true;
        }
    };
    r.on_body = [&](int, const net::Headers& headers, std::string_view piece) {
        if (bad_redirect) return false;
        if (body.empty()) {
            for (const auto& [k, v] : headers) {
                if (k != "content-length") continue;
                std::uint64_t declared = 0;
                for (char c : v) declared = std::isdigit(static_cast<unsigned char>(c)) ? declared * 10 + (c - '0') : declared;
                if (declared > cap) {
                    too_large = true;
                    return false;
                }
                body.reserve(static_cast<std::size_t>(declared));
            }
        }
        if (body.size() + piece.size() > cap) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    const net::Reply reply = net::perform(r);
    if (bad_redirect) return fail("update address redirected to an address that is not https");
    if (too_large) return fail(fmt::format("{} is larger than {} bytes", url.substr(0, 200), cap));
    if (!reply.ok()) return fail(fmt::format("{}: {}", url.substr(0, 200), reply.error_kind));
    if (reply.status != 200) return fail(fmt::format("{}: HTTP {}", url.substr(0, 200), reply.status));
    return body;
}

std::optional<std::string> signed_version(const std::string& trusted_comment) {
    std::size_t pos = 0;
    while (pos < trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", pos);
        if (end == std::string::npos) end = trusted_comment.size();
        std::string_view field(trusted_comment.data() + pos, end - pos);
        if (field.starts_with("version:")) {
            std::string v(field.substr(8));
            if (!v.empty() && v[0] == 'v') v.erase(0, 1);
            if (!v.empty()) return v;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

fs::path installed_program(const fs::path& exe_link) {
    constexpr std::string_view kDeleted = " (deleted)";
    std::string s = exe_link.string();
    if (s.ends_with(kDeleted)) s.erase(s.size() - kDeleted.size());
    return s;
}

Result<std::string> channel_from_flags(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::string("stable");
    auto flags = answer.find("flags");
    if (flags != answer.end() && flags->is_object() && flags->contains("beta-channel")) {
        const auto& f = (*flags)["beta-channel"];
        const bool beta = f.is_object() && f.contains("enabled") && f["enabled"].is_boolean() && f["enabled"].get<bool>();
        return std::string(beta ? "beta" : "stable");
    }
    if (auto e = answer.find("errorsWhileComputingFlags"); e != answer.end() && e->is_boolean() && e->get<bool>())
        return fail("flag missing from a partial evaluation");
    return std::string("stable");
}

std::string resolve_channel(const fs::path& folder, bool test_mode,
                            const std::function<Result<nlohmann::json>()>& query_flags) {
    static const auto channel_log = log::get("tarnwick_lib::update_channel");
    std::string channel = "stable";
    if (!test_mode) {
        auto answer = query_flags ? query_flags() : Result<nlohmann::json>(fail("analytics is not configured"));
        auto chosen = answer ? channel_from_flags(*answer) : Result<std::string>(fail(answer.error()));
        if (!chosen) {
            auto cached = read_file(folder / "update-channel");
            channel = cached && trim(*cached) == "beta" ? "beta" : "stable";
            channel_log.warn("update channel: flag fetch failed ({}); using last known '{}'", chosen.error().message(),
                             channel);
            return channel;
        }
        channel = *chosen;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (auto w = write_file_atomic(folder / "update-channel", channel); !w)
        channel_log.debug("update channel: failed to persist cache: {}", w.error().to_string());
    return channel;
}

std::vector<pid_t> stop_install_dir_bridges(const fs::path& install_dir, const std::string& bridge_name) {
    static const auto sidecar_log = log::get("tarnwick_lib::sidecar");
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(install_dir / bridge_name, ec);
    std::vector<pid_t> stopped;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        // A process handle first, then the check: the signal can only reach
        // the process that was checked, even if its id is reused meanwhile.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        std::error_code e2;
        auto exe = fs::read_symlink(entry.path() / "exe", e2);
        if (!e2 && exe == target && ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0)
            stopped.push_back(pid);
        ::close(pidfd);
    }
    if (stopped.empty()) {
        sidecar_log.info("sidecar: no {} running from the install folder", bridge_name);
    } else {
        std::string pids;
        for (auto p : stopped) pids += (pids.empty() ? "" : ",") + std::to_string(p);
        sidecar_log.info("sidecar: stopped {} processes running from the install folder pids=[{}]", bridge_name, pids);
    }
    return stopped;
}

Result<Outcome> run_update(const UpdateDeps& d) {
    if (d.managed_auto_update) {
        if (auto a = d.managed_auto_update(); a && !*a) return Outcome::ManagedOff;
    }
    if (d.settings.server_base_url.empty()) return Outcome::NotConfigured;
    auto key = TW_TRY(with_context(minisign::parse_public_key(d.settings.public_key), "update public key"));
    auto channel = resolve_channel(d.data_folder, d.test_mode, d.query_flags);
    auto manifest_url = d.settings.server_base_url + (channel == "beta" ? "/beta.json" : "/latest.json");
    logger().info("updater: checking '{}' channel", channel);
    auto manifest = TW_TRY(http_get(manifest_url, 1 << 20, d.timeout, d.loopback_http));
    auto release = TW_TRY(newer_release(manifest, d.current_version));
    if (!release) return Outcome::UpToDate;
    // A package installed for this version before, after which the program
    // still reports another version, does not carry what it is offered as:
    // installing it again would only stop the daemon once more, at every
    // check.
    if (auto before = read_file(d.data_folder / kInstalledVersionFile);
        before && compare_versions(trim(*before), release->version) == 0) {
        const std::string why = fmt::format(
            "the package offered as version {} was installed already, but the program it installed reports version "
            "{}; it is not installed again",
            release->version.substr(0, 40), d.current_version.substr(0, 40));
        logger().warn("updater: {}", why);
        if (d.trigger == "on_request") return fail(why);
        return Outcome::UpToDate;
    }
    logger().info("updater: installing update version={} current={} channel={}", release->version, d.current_version,
                  channel);
    auto package = TW_TRY(http_get(release->url, d.package_cap, d.timeout, d.loopback_http));
    logger().info("updater: download finished");
    // Nothing is changed unless the package is the one the key signed, and
    // signed as the version the manifest offers: a validly signed old
    // package offered under a new number would otherwise roll the program
    // back.
    auto trusted = TW_TRY(minisign::verify(key, package, release->signature));
    auto version = signed_version(trusted);
    if (!version) return fail("update signature names no version; refusing the package");
    if (compare_versions(*version, release->version) != 0)
        return fail(fmt::format("update package is signed as version {} but offered as {}; refusing it",
                                version->substr(0, 40), release->version.substr(0, 40)));

    if (d.hold_daemon) d.hold_daemon();
    stop_install_dir_bridges(d.program.parent_path());
    std::error_code ec;
    fs::remove(d.data_folder / "update-relaunch-by-watchdog", ec);
    lifecycle::write_json_file(d.data_folder / "update-restart-pending.json",
                               {{"from_version", d.current_version}, {"at_ms", lifecycle::now_ms()}});

    // The new program goes beside the old one, then replaces it in one rename.
    auto staged = d.program;
    staged += ".update";
    auto installed = [&]() -> Result<void> {
        TW_TRY(write_file_atomic(staged, package));
        if (::chmod(staged.c_str(), 0755) != 0) return fail("could not make the new program executable");
        fs::rename(staged, d.program, ec);
        if (ec) return fail(fmt::format("replacing {}: {}", d.program.string(), ec.message()));
        return {};
    }();
    if (!installed) {
        logger().warn("updater: install failed ({}); restoring the daemon", installed.error().to_string());
        fs::remove(staged, ec);
        fs::remove(d.data_folder / "update-restart-pending.json", ec);
        fs::remove(d.data_folder / "update-relaunch-by-watchdog", ec);
        if (d.release_daemon) d.release_daemon();
        if (d.capture)
            d.capture("update_install_failed", {{"error", installed.error().to_string()}, {"permanent", false},
                                                {"location", "unknown"}, {"target_version", release->version},
                                                {"current_version", d.current_version}, {"channel", channel},
                                                {"trigger", d.trigger}});
        return fail(installed.error());
    }
    if (auto w = write_file_atomic(d.data_folder / kInstalledVersionFile, release->version); !w)
        logger().warn("updater: the installed version could not be noted: {}", w.error().to_string());
    return Outcome::Installed;
}

}  // namespace tarnwick::gui::updater
