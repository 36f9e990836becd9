#include "gui/app/paths.h"

#include <gio/gio.h>

#include <string>

#include "gui/host/launch.h"
#include "gui/updater/updater.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

std::optional<fs::path> program_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // After an update replaced the file, the link names the old, deleted
    // file; the program is the one now at its path.
    return updater::installed_program(p);
}

fs::path daemon_program() {
    auto self = program_path();
    if (!self) return "tarnwick_d";
    auto dir = self->parent_path();
    std::error_code ec;
    if (fs::is_regular_file(dir / "tarnwick_d", ec)) return dir / "tarnwick_d";
    return dir.parent_path() / "daemon" / "tarnwick_d";
}

Result<void> open_folder(const fs::path& folder) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (uri == nullptr) {
        std::string m = err != nullptr ? err->message : "not a folder address";
        if (err != nullptr) g_error_free(err);
        return fail(m);
    }
    const std::string text(uri);
    g_free(uri);
    return launch_for_user(text);
}

}  // namespace tarnwick::gui
