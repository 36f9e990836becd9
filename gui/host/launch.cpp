#include "gui/host/launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include "base/private_data.h"

namespace tarnwick::gui {

namespace {

// Runs in the started program's process between fork and exec: umask is
// safe to call there.
void set_user_umask(gpointer data) { ::umask(*static_cast<const mode_t*>(data)); }

std::string message_of(GError* err, const char* fallback) {
    std::string m = err != nullptr ? err->message : fallback;
    if (err != nullptr) g_error_free(err);
    return m;
}

}  // namespace

namespace {

void note_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<std::int32_t*>(data) = pid; }

// Starts `app` (with `uri`, if any) under the user's umask; takes `app`.
// The started process's id, 0 when not known.
Result<std::int32_t> launch_app(GAppInfo* app, const char* uri) {
    GError* err = nullptr;
    GAppLaunchContext* ctx = g_app_launch_context_new();
    // The variable that carries the user's umask between our own programs
    // is not the started program's business.
    g_app_launch_context_unsetenv(ctx, private_data::kUserUmaskVariable);
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    GList* list = uri != nullptr ? &uris : nullptr;
    gboolean ok = FALSE;
    mode_t mask = private_data::user_umask();
    std::int32_t pid = 0;
    if (G_IS_DESKTOP_APP_INFO(app))
        ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), list, ctx, G_SPAWN_SEARCH_PATH,
                                                       set_user_umask, &mask, note_pid, &pid, &err);
    else
        ok = g_app_info_launch_uris(app, list, ctx, &err);
    g_object_unref(ctx);
    g_object_unref(app);
    if (!ok) return fail(message_of(err, "the program did not start"));
    return pid;
}

}  // namespace

Result<void> launch_for_user(const std::string& uri) {
    GError* err = nullptr;
    GFile* file = g_file_new_for_uri(uri.c_str());
    GAppInfo* app = g_file_query_default_handler(file, nullptr, &err);
    g_object_unref(file);
    if (app == nullptr) return fail(message_of(err, "no handler"));
    (void)TW_TRY(launch_app(app, uri.c_str()));
    return {};
}

Result<std::int32_t> launch_desktop_entry_for_user(const std::filesystem::path& entry) {
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
    if (app == nullptr) return fail("not a program's desktop entry: " + entry.string());
    return launch_app(G_APP_INFO(app), nullptr);
}

}  // namespace tarnwick::gui
