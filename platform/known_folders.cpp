#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {
// Only absolute values count, as the XDG rules say; a relative one is ignored.
const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? v : nullptr;
}
}  // namespace

Result<fs::path> profile_dir() {
    if (const char* home = absolute_env("HOME")) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
    return fail("cannot determine the home folder (HOME is not set)", "not_found");
}

Result<fs::path> roaming_appdata_dir() {
    if (const char* v = absolute_env("XDG_DATA_HOME")) return fs::path(v);
    auto home = TW_TRY(profile_dir());
    return home / ".local" / "share";
}

Result<fs::path> local_appdata_dir() {
    if (const char* v = absolute_env("XDG_STATE_HOME")) return fs::path(v);
    auto home = TW_TRY(profile_dir());
    return home / ".local" / "state";
}

Result<fs::path> config_dir() {
    if (const char* v = absolute_env("XDG_CONFIG_HOME")) return fs::path(v);
    auto home = TW_TRY(profile_dir());
    return home / ".config";
}

}  // namespace tarnwick::platform
