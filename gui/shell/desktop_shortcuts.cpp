#include "gui/shell/desktop_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>

namespace tarnwick::gui {

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kPathBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

std::string path_of(const DesktopShortcut& s) { return std::string(kPathBase) + "tarnwick" + s.option + "/"; }

std::string command_of(const std::string& program, const DesktopShortcut& s) {
    // The program's path as GNOME runs it: quoted when it holds a space.
    const bool plain = program.find_first_of(" \t'\"\\") == std::string::npos;
    return (plain ? program : "'" + program + "'") + " " + s.option;
}

bool schemas_present() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return false;
    GSettingsSchema* list = g_settings_schema_source_lookup(src, kListSchema, TRUE);
    GSettingsSchema* entry = g_settings_schema_source_lookup(src, kEntrySchema, TRUE);
    const bool ok = list && entry && g_settings_schema_has_key(list, kListKey);
    if (list) g_settings_schema_unref(list);
    if (entry) g_settings_schema_unref(entry);
    return ok;
}

std::vector<std::string> listed(GSettings* list) {
    std::vector<std::string> out;
    gchar** paths = g_settings_get_strv(list, kListKey);
    for (gchar** p = paths; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(paths);
    return out;
}

std::string string_key(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
}

}  // namespace

const std::vector<DesktopShortcut>& gnome_shortcuts() {
    static const std::vector<DesktopShortcut> all{
        {"Tarnwick: rewrite", "--rewrite", "<Super><Shift>g", "Super+Shift+G"},
        {"Tarnwick: edit pad", "--edit", "<Super><Shift>e", "Super+Shift+E"},
        {"Tarnwick: dictation on and off", "--dictate", "<Super><Shift>d", "Super+Shift+D"},
    };
    return all;
}

bool gnome_shortcuts_possible() { return schemas_present(); }

bool gnome_shortcuts_made(const std::string& program) {
    if (!schemas_present()) return false;
    GSettings* list = g_settings_new(kListSchema);
    const auto paths = listed(list);
    g_object_unref(list);
    for (const auto& s : gnome_shortcuts()) {
        if (std::find(paths.begin(), paths.end(), path_of(s)) == paths.end()) return false;
        GSettings* e = g_settings_new_with_path(kEntrySchema, path_of(s).c_str());
        const bool same = string_key(e, "command") == command_of(program, s) && !string_key(e, "binding").empty();
        g_object_unref(e);
        if (!same) return false;
    }
    return true;
}

Result<void> make_gnome_shortcuts(const std::string& program) {
    if (!schemas_present())
        return fail("this desktop keeps no GNOME shortcuts (its settings schemas are not installed)",
                    std::string("unavailable"));
    if (program.empty()) return fail("the program's own path is not known", std::string("unavailable"));
    // The entries first, then the list that names them: GNOME picks up a
    // shortcut when it appears in the list, whole.
    for (const auto& s : gnome_shortcuts()) {
        GSettings* e = g_settings_new_with_path(kEntrySchema, path_of(s).c_str());
        const bool ok = g_settings_set_string(e, "name", s.name.c_str()) &&
                        g_settings_set_string(e, "command", command_of(program, s).c_str()) &&
                        g_settings_set_string(e, "binding", s.binding.c_str());
        g_object_unref(e);
        if (!ok) return fail("GNOME's settings refused the shortcut " + s.keys, std::string("access_denied"));
    }
    GSettings* list = g_settings_new(kListSchema);
    auto paths = listed(list);
    for (const auto& s : gnome_shortcuts())
        if (std::find(paths.begin(), paths.end(), path_of(s)) == paths.end()) paths.push_back(path_of(s));
    std::vector<const gchar*> v;
    for (const auto& p : paths) v.push_back(p.c_str());
    v.push_back(nullptr);
    const bool ok = g_settings_set_strv(list, kListKey, v.data());
    g_settings_sync();
    g_object_unref(list);
    if (!ok) return fail("GNOME's settings refused the list of custom shortcuts", std::string("access_denied"));
    return {};
}

}  // namespace tarnwick::gui
