#include "gui/shell/desktop_shortcuts.h"

#include <gio/gio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace tarnwick::gui {
namespace {

constexpr const char* kList = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

std::vector<std::string> listed() {
    GSettings* s = g_settings_new(kList);
    gchar** v = g_settings_get_strv(s, "custom-keybindings");
    std::vector<std::string> out;
    for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(v);
    g_object_unref(s);
    return out;
}

std::string entry(const std::string& path, const char* key) {
    GSettings* s = g_settings_new_with_path(kEntry, path.c_str());
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    g_object_unref(s);
    return out;
}

// GNOME's custom shortcuts, as its settings hold them (in memory here):
// the program's three are added beside the user's own, each running the
// program with its option, written once however often the user asks, and
// a program path with a space in it is quoted for GNOME's command line.
TEST(GnomeShortcuts, AreAddedBesideTheUsersOwnOnceAndRunTheProgram) {
    testing::ScopedEnv env;
    env.set("GSETTINGS_BACKEND", "memory");
    if (!gnome_shortcuts_possible()) GTEST_SKIP() << "GNOME's settings schemas are not installed (scripts/setup installs them)";

    // The user's own shortcut.
    const std::string mine = std::string(kBase) + "custom0/";
    {
        GSettings* e = g_settings_new_with_path(kEntry, mine.c_str());
        g_settings_set_string(e, "name", "Terminal");
        g_settings_set_string(e, "command", "gnome-terminal");
        g_settings_set_string(e, "binding", "<Super>t");
        g_object_unref(e);
        GSettings* l = g_settings_new(kList);
        const gchar* v[] = {mine.c_str(), nullptr};
        g_settings_set_strv(l, "custom-keybindings", v);
        g_object_unref(l);
    }
    const std::string program = "/usr/bin/tarnwick";
    EXPECT_FALSE(gnome_shortcuts_made(program));
    ASSERT_TRUE(make_gnome_shortcuts(program));
    ASSERT_TRUE(make_gnome_shortcuts(program));  // asked twice: still one of each
    const auto paths = listed();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], mine);
    EXPECT_EQ(entry(mine, "command"), "gnome-terminal");
    const std::vector<std::vector<std::string>> want{
        {"Tarnwick: rewrite", "/usr/bin/tarnwick --rewrite", "<Super><Shift>g"},
        {"Tarnwick: edit pad", "/usr/bin/tarnwick --edit", "<Super><Shift>e"},
        {"Tarnwick: dictation on and off", "/usr/bin/tarnwick --dictate", "<Super><Shift>d"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i][0]);
        EXPECT_EQ(entry(paths[i + 1], "name"), want[i][0]);
        EXPECT_EQ(entry(paths[i + 1], "command"), want[i][1]);
        EXPECT_EQ(entry(paths[i + 1], "binding"), want[i][2]);
    }
    EXPECT_TRUE(gnome_shortcuts_made(program));
    // Another install of the program: its shortcuts no longer run this one
    // until they are made again.
    EXPECT_FALSE(gnome_shortcuts_made("/opt/tarnwick/bin/tarnwick"));
    ASSERT_TRUE(make_gnome_shortcuts("/opt/my apps/tarnwick"));
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_EQ(entry(paths[1], "command"), "'/opt/my apps/tarnwick' --rewrite");
    EXPECT_FALSE(make_gnome_shortcuts(""));
}

}  // namespace
}  // namespace tarnwick::gui
