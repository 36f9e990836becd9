#include "platform/linux/gnome_windows.h"

#include <gio/gio.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform::linux_backend {
namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shell takes the form its version reads: GNOME 43 and 44 the
// `imports` form with init(), 45 and later a module whose default export
// is the extension; both serve the object the daemon asks, and the folder's
// name is the uuid the metadata names.
TEST(GnomeExtension, EachShellVersionGetsTheFormItReadsUnderItsOwnUuid) {
    struct Case {
        int major;
        const char* has;
        const char* lacks;
        const char* version;
    };
    for (const Case c : {Case{43, "imports.gi", "export default", "43"}, Case{44, "function init()", "import ", "44"},
                         Case{45, "export default class", "imports.gi", "45"},
                         Case{48, "resource:///org/gnome/shell/extensions/extension.js", "function init()", "48"}}) {
        SCOPED_TRACE(c.major);
        const auto files = gnome_extension_files(c.major);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].name, "metadata.json");
        EXPECT_EQ(files[1].name, "extension.js");
        const auto meta = nlohmann::json::parse(files[0].text);
        EXPECT_EQ(meta.at("uuid"), kGnomeExtensionUuid);
        EXPECT_FALSE(meta.at("name").get<std::string>().empty());
        EXPECT_FALSE(meta.at("description").get<std::string>().empty());
        const auto versions = meta.at("shell-version").get<std::vector<std::string>>();
        EXPECT_NE(std::find(versions.begin(), versions.end(), c.version), versions.end());
        const std::string& js = files[1].text;
        EXPECT_NE(js.find(c.has), std::string::npos);
        EXPECT_EQ(js.find(c.lacks), std::string::npos);
        EXPECT_NE(js.find("/io/tarnwick/WindowInFront"), std::string::npos);
        EXPECT_NE(js.find("io.tarnwick.WindowInFront"), std::string::npos);
        EXPECT_EQ(js.find('@' + std::string("PATH@")), std::string::npos);
    }
}

// The user's yes writes the files into GNOME's folder for the user's
// extensions and puts ours into GNOME's list of switched-on ones, keeping
// the user's other entries in both lists (ours taken out of the switched-off
// list, as GNOME's own switch does); a second yes changes nothing more.
TEST(GnomeExtension, TheYesAddsItsFilesAndSwitchesItOnKeepingTheUsersOtherExtensions) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.shell", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME Shell's settings schema is not installed (scripts/setup installs gnome-shell)";
    g_settings_schema_unref(schema);
    testing::ScopedEnv env;
    // Settings of this process alone, and no shell to ask.
    env.set("GSETTINGS_BACKEND", "memory");
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    testing::TempDir home;
    GSettings* s = g_settings_new("org.gnome.shell");
    const gchar* enabled[] = {"clock@user.example", nullptr};
    const gchar* disabled[] = {"dock@user.example", kGnomeExtensionUuid, nullptr};
    ASSERT_TRUE(g_settings_set_strv(s, "enabled-extensions", enabled));
    ASSERT_TRUE(g_settings_set_strv(s, "disabled-extensions", disabled));
    EXPECT_FALSE(gnome_extension_state(home.path()).installed);
    EXPECT_FALSE(gnome_extension_state(home.path()).enabled);

    const auto strv = [&](const char* key) {
        std::vector<std::string> out;
        gchar** v = g_settings_get_strv(s, key);
        for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
        g_strfreev(v);
        return out;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto st = install_gnome_extension(home.path(), 43);
        ASSERT_TRUE(st.has_value()) << st.error().to_string();
        EXPECT_TRUE(st->installed);
        EXPECT_TRUE(st->enabled);
        EXPECT_FALSE(st->running);
        EXPECT_EQ(strv("enabled-extensions"), (std::vector<std::string>{"clock@user.example", kGnomeExtensionUuid}));
        EXPECT_EQ(strv("disabled-extensions"), (std::vector<std::string>{"dock@user.example"}));
        const auto dir = home.path() / "gnome-shell" / "extensions" / kGnomeExtensionUuid;
        EXPECT_EQ(gnome_extension_dir(home.path()), dir);
        for (const auto& f : gnome_extension_files(43)) EXPECT_EQ(read(dir / f.name), f.text) << f.name;
    }
    g_object_unref(s);
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
