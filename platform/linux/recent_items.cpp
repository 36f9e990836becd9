#include <glib.h>

#include <memory>
#include <vector>

#include "platform/linux/backend.h"

namespace tarnwick::platform::linux_backend {

namespace {

struct BookmarkFileFree {
    void operator()(GBookmarkFile* f) const { g_bookmark_file_free(f); }
};
struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};

std::int64_t unix_seconds(GDateTime* t) { return t ? static_cast<std::int64_t>(g_date_time_to_unix(t)) : 0; }

std::string owned_text(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

}  // namespace

Result<std::vector<RecentItem>> read_recent_items(const std::filesystem::path& xbel) {
    std::unique_ptr<GBookmarkFile, BookmarkFileFree> file(g_bookmark_file_new());
    GError* err = nullptr;
    if (!g_bookmark_file_load_from_file(file.get(), xbel.c_str(), &err)) {
        std::string why = err ? err->message : "unreadable";
        const bool missing = err && err->domain == G_FILE_ERROR && err->code == G_FILE_ERROR_NOENT;
        g_clear_error(&err);
        return fail("Cannot read " + xbel.string() + ": " + why, missing ? "not_found" : "");
    }
    gsize count = 0;
    std::unique_ptr<gchar*, StrvFree> uris(g_bookmark_file_get_uris(file.get(), &count));
    std::vector<RecentItem> out;
    out.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        const gchar* uri = uris.get()[i];
        RecentItem item;
        item.uri = uri;
        if (gchar* local = g_filename_from_uri(uri, nullptr, nullptr)) {
            item.path = owned_text(g_filename_display_name(local));
            g_free(local);
        }
        item.title = owned_text(g_bookmark_file_get_title(file.get(), uri, nullptr));
        item.description = owned_text(g_bookmark_file_get_description(file.get(), uri, nullptr));
        item.mime_type = owned_text(g_bookmark_file_get_mime_type(file.get(), uri, nullptr));
        item.added = unix_seconds(g_bookmark_file_get_added_date_time(file.get(), uri, nullptr));
        item.modified = unix_seconds(g_bookmark_file_get_modified_date_time(file.get(), uri, nullptr));
        // The program that touched it last names where the work happened.
        gsize napps = 0;
        std::unique_ptr<gchar*, StrvFree> apps(g_bookmark_file_get_applications(file.get(), uri, &napps, nullptr));
        std::int64_t latest = -1;
        for (gsize a = 0; a < napps; ++a) {
            GDateTime* stamp = nullptr;
            if (!g_bookmark_file_get_application_info(file.get(), uri, apps.get()[a], nullptr, nullptr, &stamp,
                                                      nullptr))
                continue;
            const std::int64_t t = unix_seconds(stamp);
            if (t > latest) {
                latest = t;
                item.application = apps.get()[a];
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tarnwick::platform::linux_backend
