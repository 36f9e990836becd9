#include "gui/app/paths.h"

#include <gio/gio.h>

#include <string>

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
    if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        std::string m = err != nullptr ? err->message : "no handler";
        if (err != nullptr) g_error_free(err);
        g_free(uri);
        return fail(m);
    }
    g_free(uri);
    return {};
}

}  // namespace tarnwick::gui
