#include "gui/shell/link_handler.h"

#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "gui/shell/app_info.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/entry_rename.h"
#include "platform/app_id.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

fs::path user_applications_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "applications";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share" / "applications";
}

fs::path user_mimeapps_list() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "mimeapps.list";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".config" / "mimeapps.list";
}

Result<void> register_link_handler(const fs::path& program, const fs::path& icon, const fs::path& applications,
                                   const fs::path& mimeapps) {
    const auto file = applications / platform::kDesktopEntryName;
    const auto old_file = applications / kOldEntryName;
    const std::string mime_type = std::string("x-scheme-handler/") + kDeepLinkScheme;
    if (auto moved = move_old_entry(old_file, file); !moved)
        return fail("could not register the link handler: " + moved.error().to_string());
    // Once the old entry is gone, a default that still names it names
    // nothing; it was this program's, so it follows the entry. While
    // another program's entry holds that name, its default stays its own.
    std::error_code ec;
    if (!fs::exists(old_file, ec) && !ec) {
        if (auto r = rename_handler_entry(mimeapps, mime_type, kOldEntryName, platform::kDesktopEntryName); !r)
            return fail("could not register the link handler: " + r.error().to_string());
    }
    const auto entry = scheme_handler_entry(program.string(), icon.string());
    if (!entry) return fail("could not register the link handler: " + entry.error().message());
    const std::string& text = *entry;
    if (auto old = read_file(file); old && *old == text) return {};
    fs::create_directories(applications, ec);
    if (auto w = write_file_atomic(file, text); !w)
        return fail("could not register the link handler: " + w.error().to_string());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return fail("could not make this program the link handler: the desktop entry does not load");
    GError* err = nullptr;
    const bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime_type.c_str(), &err);
    std::string why = err != nullptr ? err->message : "";
    if (err != nullptr) g_error_free(err);
    g_object_unref(info);
    if (!ok) return fail("could not make this program the link handler: " + why);
    return {};
}

}  // namespace tarnwick::gui
