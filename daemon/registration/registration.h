// Registering the MCP bridge with the desktop AI clients installed on this
// machine: the registration run, its marker of what is already done, and the
// user's switch that turns registration off (removing every entry) and on.
//
// Every run and the switch hold one process-wide mutex. All of it is
// blocking file work: asynchronous callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/registration/known_clients.h"

namespace tarnwick::registration {

// Where a run finds the daemon, the user's folders and the sign-in. Every
// path comes from the known folders, so pointing HOME and the XDG folders
// elsewhere keeps the run away from the real user's files.
struct Environment {
    std::function<Result<std::filesystem::path>()> exe_path;
    std::function<bool()> signed_in;
    std::optional<std::filesystem::path> profile;        // none: no marker, no skill files
    std::optional<std::filesystem::path> local_appdata;  // none: no stable copy
    ClientFolders folders;
    std::function<Result<void>()> restart_claude;

    static Environment from_system();
};

// The daemon's own program (/proc/self/exe).
Result<std::filesystem::path> current_exe();
// Ends a running Claude Desktop and starts it again (claude_restart.h).
Result<void> restart_claude_desktop();

// PROFILE/.tarnwick/mcp-registration.json; none without a profile folder.
std::optional<std::filesystem::path> marker_path(const Environment& env);
// PROFILE/.tarnwick/.mcp-disabled ("." standing in for the profile).
std::filesystem::path opt_out_path(const Environment& env);
bool is_opted_out(const Environment& env);

// {"clients": {}}.
nlohmann::json empty_marker();
// The marker in the file; the empty marker when it cannot be read, does not
// parse or is not an object.
nlohmann::json load_marker(const std::filesystem::path& path);
// Creates the folder and writes the document pretty-printed. Errors:
// "creating <folder>", "writing <path>".
Result<void> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& doc);

Mutex& registration_mutex();

// One registration run; the caller holds registration_mutex(). Never fails:
// every outcome is logged.
void register_all(const Environment& env) REQUIRES(registration_mutex());
// register_all under the mutex.
void run_locked(const Environment& env);
// Only the clean-up of skill files an earlier version left where no client
// is installed, and of the marker's records of them, under the mutex: for
// every start, a development build's and a signed-out one's too.
void tidy_skills_locked(const Environment& env);

// The user's switch. Off: writes the opt-out marker, removes the entry from
// every known client and forgets their records; fails naming the products
// that may still hold an entry. On: removes the opt-out marker and runs a
// registration.
Result<void> set_enabled(bool enabled, const Environment& env);

// An installed build: the program's path is known, has no folder named
// "target" (any letter case) and lies below no CMake build folder (one that
// holds CMakeCache.txt); both mark a development build.
bool is_installed_build(const Result<std::filesystem::path>& exe);

}  // namespace tarnwick::registration
