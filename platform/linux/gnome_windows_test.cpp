#include "platform/linux/gnome_windows.h"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform::linux_backend {
namespace {

std::string_view text_trim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
}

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

// A shell of a new version takes the form it reads in place of the old
// copy: the files follow the version of each yes, and a second form never
// stays beside the first.
TEST(GnomeExtension, EachYesWritesTheFormOfTheShellThatRunsThen) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.shell", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME Shell's settings schema is not installed (scripts/setup installs gnome-shell)";
    g_settings_schema_unref(schema);
    testing::ScopedEnv env;
    env.set("GSETTINGS_BACKEND", "memory");
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    testing::TempDir home;
    const auto dir = gnome_extension_dir(home.path());
    struct Case {
        int major;
        bool module;
    };
    for (const Case c : {Case{43, false}, Case{46, true}, Case{44, false}, Case{45, true}}) {
        SCOPED_TRACE(c.major);
        auto st = install_gnome_extension(home.path(), c.major);
        ASSERT_TRUE(st.has_value()) << st.error().to_string();
        EXPECT_TRUE(st->installed);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"extension.js", "metadata.json"}));
        for (const auto& f : gnome_extension_files(c.major)) EXPECT_EQ(read(dir / f.name), f.text) << f.name;
        EXPECT_EQ(read(dir / "extension.js").find("export default class") != std::string::npos, c.module);
    }
}

// What GNOME's JavaScript runner prints for a program in `dir`, and its
// exit status.
std::pair<int, std::string> run_gjs(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/gjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = -1;
    GError* e = nullptr;
    const bool ran = g_spawn_sync(dir.c_str(), raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                  &status, &e);
    std::string text = ran ? std::string(out ? out : "") + (err && *err ? std::string("\nstderr: ") + err : "")
                           : std::string(e ? e->message : "gjs did not run");
    if (e) g_error_free(e);
    g_free(out);
    g_free(err);
    return {ran && g_spawn_check_wait_status(status, nullptr) ? 0 : 1, text};
}

// Both forms load in GNOME's JavaScript runner the way each shell loads
// them: the 43/44 script's init() gives an object that the shell enables
// and disables; the 45+ module's default export is a subclass of the
// shell's Extension class, made with the extension's metadata. No GNOME
// Shell of 45 or later runs here, so the shell's own Extension module is
// stood in for by a class of the same name and constructor; what runs in
// a real shell is tested on 43 alone.
TEST(GnomeExtension, BothFormsLoadInGnomesJavaScriptRunner) {
    if (access("/usr/bin/gjs", X_OK) != 0) GTEST_SKIP() << "gjs is not installed (scripts/setup installs it)";
    const std::string shell_module = "resource:///org/gnome/shell/extensions/extension.js";
    struct Case {
        int major;
        std::vector<std::string> args;
        std::string driver;
        std::string want;
    };
    const Case cases[] = {
        {44, {"check.js"},
         "imports.searchPath.unshift('.');\n"
         "const made = imports.extension.init();\n"
         "print([typeof made.enable, typeof made.disable, typeof made.GetAsync].join(' '));\n",
         "function function function"},
        {45, {"-m", "check.js"},
         "import InFront from './extension.js';\n"
         "import {Extension} from './shell-extension.js';\n"
         "const made = new InFront({uuid: 'window-in-front@tarnwick'});\n"
         "print([made instanceof Extension, typeof made.enable, typeof made.disable, made.metadata.uuid].join(' "
         "'));\n",
         std::string("true function function ") + kGnomeExtensionUuid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        testing::TempDir dir;
        for (auto f : gnome_extension_files(c.major)) {
            if (f.name == "extension.js" && c.major >= 45) {
                const auto at = f.text.find(shell_module);
                ASSERT_NE(at, std::string::npos);
                f.text.replace(at, shell_module.size(), "./shell-extension.js");
            }
            std::ofstream(dir.path() / f.name) << f.text;
        }
        std::ofstream(dir.path() / "shell-extension.js")
            << "export class Extension {\n    constructor(metadata) {\n        this.metadata = metadata;\n    }\n}\n";
        std::ofstream(dir.path() / "check.js") << c.driver;
        const auto [status, printed] = run_gjs(dir.path(), c.args);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(printed, c.want + "\n");
    }
}

// The extension run in GNOME's JavaScript runner on a bus of its own, as
// the shell runs it (a stand-in for the shell's focused window whose title
// the test changes), asked by two other programs on that bus: an ordinary
// one is refused, the daemon's program is answered; a private browser
// window is answered as no window; the object has no signal for anyone to
// hear.
TEST(GnomeExtension, OnlyTheDaemonIsToldAndPrivateWindowsNeverAre) {
    if (access("/usr/bin/gjs", X_OK) != 0) GTEST_SKIP() << "gjs is not installed (scripts/setup installs it)";
    if (access("/usr/bin/dbus-run-session", X_OK) != 0 || access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "dbus-run-session or gdbus is not installed (scripts/setup installs them)";
    testing::TempDir dir;
    const auto d = dir.path();
    std::filesystem::create_directories(d / "home");
    std::filesystem::create_directories(d / "run");
    std::filesystem::permissions(d / "run", std::filesystem::perms::owner_all);
    for (auto f : gnome_extension_files(44)) std::ofstream(d / f.name) << f.text;
    std::ofstream(d / "title.txt") << "Quarterly plan - Google Chrome";
    // The shell: its focused window reads its title from title.txt.
    std::ofstream(d / "shell.js") << R"js(
const { Gio, GLib } = imports.gi;
const here = GLib.get_current_dir();
const read = f => new TextDecoder().decode(GLib.file_get_contents(here + '/' + f)[1]).trim();
globalThis.global = { display: { focus_window: {
    get_id: () => 7, get_title: () => read('title.txt'), get_wm_class_instance: () => 'google-chrome',
    get_wm_class: () => 'Google-chrome', get_pid: () => 0,
    get_frame_rect: () => ({ x: 1, y: 2, width: 300, height: 200 }) } } };
imports.searchPath.unshift('.');
const made = imports.extension.init();
made.enable();
GLib.file_set_contents(here + '/name.txt', Gio.DBus.session.get_unique_name());
const loop = new GLib.MainLoop(null, false);
GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 30, () => { loop.quit(); return false; });
loop.run();
)js";
    // A copy of gdbus under the daemon's program name stands for the daemon.
    std::filesystem::copy_file("/usr/bin/gdbus", d / "tarnwick_d");
    std::filesystem::permissions(d / "tarnwick_d", std::filesystem::perms::owner_all);
    std::ofstream(d / "run.sh") << R"sh(
gjs shell.js & shell=$!
for i in $(seq 100); do [ -s name.txt ] && break; sleep 0.1; done
name=$(cat name.txt)
ask() { "$1" call --session --dest "$name" --object-path /io/tarnwick/WindowInFront --method io.tarnwick.WindowInFront.Get 2>&1; echo "status $?"; }
ask /usr/bin/gdbus > other.txt
ask ./tarnwick_d > daemon.txt
printf '%s' 'Quarterly plan - Google Chrome (Incognito)' > title.txt
ask ./tarnwick_d > private.txt
gdbus introspect --session --dest "$name" --object-path /io/tarnwick/WindowInFront > introspect.txt 2>&1
kill $shell
)sh";
    testing::ScopedEnv env;
    env.set("HOME", (d / "home").string());
    env.set("XDG_RUNTIME_DIR", (d / "run").string());
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string cmd = "cd '" + d.string() + "' && dbus-run-session -- sh run.sh >run.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read(d / "run.log");
    const std::string other = read(d / "other.txt"), daemon = read(d / "daemon.txt"), priv = read(d / "private.txt");
    EXPECT_NE(other.find("AccessDenied"), std::string::npos) << other;
    EXPECT_EQ(other.find("Quarterly"), std::string::npos) << other;
    EXPECT_NE(other.find("status 1"), std::string::npos) << other;
    EXPECT_NE(daemon.find(R"("caption":"Quarterly plan - Google Chrome")"), std::string::npos) << daemon;
    EXPECT_NE(daemon.find("status 0"), std::string::npos) << daemon;
    EXPECT_EQ(priv.find("Quarterly"), std::string::npos) << priv;
    EXPECT_NE(priv.find(R"("id":"","caption":"")"), std::string::npos) << priv;
    const std::string introspect = read(d / "introspect.txt");
    const auto ours = introspect.find("interface io.tarnwick.WindowInFront");
    ASSERT_NE(ours, std::string::npos) << introspect;
    const std::string section = introspect.substr(ours, introspect.find("interface ", ours + 1) - ours);
    EXPECT_NE(section.find("Get("), std::string::npos) << introspect;
    const auto signals = section.find("signals:");
    ASSERT_NE(signals, std::string::npos) << introspect;
    EXPECT_EQ(std::string(text_trim(section.substr(signals + 8, section.find("properties:") - signals - 8))), "")
        << "the object sends no signal: " << introspect;
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
