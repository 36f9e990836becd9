#include "gui/shell/link_handler.h"

#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "gui/shell/deep_link.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

fs::path user_applications_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "applications";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share" / "applications";
}

Result<void> register_link_handler(const fs::path& program, const fs::path& icon, const fs::path& applications) {
    const auto file = applications / "tarnwick.desktop";
    const auto text = scheme_handler_entry(program.string(), icon.string());
    if (auto old = read_file(file); old && *old == text) return {};
    std::error_code ec;
    fs::create_directories(applications, ec);
    if (auto w = write_file_atomic(file, text); !w)
        return fail("could not register the link handler: " + w.error().to_string());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return fail("could not make this program the link handler: the desktop entry does not load");
    GError* err = nullptr;
    const bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/tarnwick", &err);
    std::string why = err != nullptr ? err->message : "";
    if (err != nullptr) g_error_free(err);
    g_object_unref(info);
    if (!ok) return fail("could not make this program the link handler: " + why);
    return {};
}

}  // namespace tarnwick::gui
