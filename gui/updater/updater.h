// Self-update of the desktop program: a release manifest per channel on the
// update server (an address setting, empty by default: no checks at all),
// the new program downloaded and its minisign signature checked before
// anything is touched, the daemon held while the program file is replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <vector>

#include "base/result.h"

namespace tarnwick::gui::updater {

// The settings file's optional keys "update_server_base_url" and
// "update_public_key" (the minisign public key); empty when absent.
struct UpdateSettings {
    std::string server_base_url;
    std::string public_key;
};
UpdateSettings read_update_settings(const std::filesystem::path& config_file);

// -1, 0, 1 by dotted numeric parts ("0.1.10" > "0.1.9"); a pre-release
// suffix ("-beta.1") sorts before the release.
int compare_versions(const std::string& a, const std::string& b);

struct Release {
    std::string version;
    std::string url;
    std::string signature;  // the signature file's text or its Base64 form
};
// The release a manifest offers this platform when it is newer than
// `current`; nothing when it is not. The manifest: {"version", "platforms":
// {"linux-x86_64": {"url", "signature"}}}.
Result<std::optional<Release>> newer_release(const std::string& manifest_json, const std::string& current,
                                             const std::string& platform = "linux-x86_64");

enum class Outcome { UpToDate, Installed, ManagedOff, NotConfigured };
std::string outcome_name(Outcome o);

struct UpdateDeps {
    UpdateSettings settings;
    std::string current_version;
    // The program file replaced by an update.
    std::filesystem::path program;
    // Folder of update-channel and the restart markers.
    std::filesystem::path data_folder;
    bool test_mode = false;
    // Plain http to this machine is accepted as an update address (test
    // mode only); otherwise every address must be https.
    bool loopback_http = false;
    // The organisation's say (nothing: none).
    std::function<std::optional<bool>()> managed_auto_update;
    // Holds the daemon's supervision and stops it / lifts the hold.
    std::function<void()> hold_daemon;
    std::function<void()> release_daemon;
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    // The largest program package accepted.
    std::size_t package_cap = std::size_t(256) << 20;
    // Who asked: "automatic" (the update loop) or "on_request" (the user).
    std::string trigger = "automatic";
    // The remote feature flags' raw answer, for the channel; unset or an
    // error means the flags cannot be asked now.
    std::function<Result<nlohmann::json>()> query_flags;
    // Analytics capture (update_install_failed); unset means none.
    std::function<void(const std::string&, const nlohmann::json&)> capture;
};

// The version last installed, in the data folder: an offer of that same
// version to a program that reports another one is a package that does not
// carry the version it is offered as, and is not installed again.
inline constexpr const char* kInstalledVersionFile = "update-installed-version";

// One update attempt (see the header comment). Errors before the daemon is
// held leave everything but the channel cache untouched; an install that
// fails restores the daemon and removes the restart marker. A version
// already installed once (see kInstalledVersionFile) is up to date for the
// update loop and an error saying why for a request of the user.
Result<Outcome> run_update(const UpdateDeps& deps);

// "stable" or "beta": the flag "beta-channel" of the remote feature flags
// (stable in test mode, without asking), kept in "update-channel"; when the
// flags cannot be had, the last channel kept there.
std::string resolve_channel(const std::filesystem::path& data_folder, bool test_mode,
                            const std::function<Result<nlohmann::json>()>& query_flags);

// The channel a flags answer selects, or an error when the answer is a
// partial evaluation that left the flag out.
Result<std::string> channel_from_flags(const nlohmann::json& answer);

// Stops the bridge processes (`bridge_name`) that run from `install_dir`,
// so that none keeps the old program's files busy while they are replaced;
// processes of other folders and other users are left alone. The ids of the
// processes stopped.
std::vector<pid_t> stop_install_dir_bridges(const std::filesystem::path& install_dir,
                                            const std::string& bridge_name = "tarnwick_mcp");

// Whether `url` may carry an update: https, or, when `loopback_http` (test
// mode, whose local update server speaks plain http), http to this machine.
bool allowed_update_address(const std::string& url, bool loopback_http);

// GET with a size cap: a declared length over the cap is refused before any
// of the body is read, and a body that grows past it is stopped. Redirects
// are followed only while they stay on allowed addresses.
Result<std::string> http_get(const std::string& url, std::size_t cap, std::chrono::milliseconds timeout,
                             bool loopback_http = false);

// The version a signature's trusted comment names ("version:0.1.70" among
// its tab- or space-separated fields; a leading "v" is dropped), or nothing.
std::optional<std::string> signed_version(const std::string& trusted_comment);

// The path of the running program as the system reports it for
// /proc/self/exe: once an update has replaced the file, the link reads
// "<path> (deleted)", and the program to start again is the one now at
// <path>.
std::filesystem::path installed_program(const std::filesystem::path& exe_link);

}  // namespace tarnwick::gui::updater
