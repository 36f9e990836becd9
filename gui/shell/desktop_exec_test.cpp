#include "gui/shell/desktop_exec.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/shell/autostart.h"
#include "gui/shell/deep_link.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

// The Exec keys of `entry` as GLib's key file reader (the one the desktop
// uses) finds them, each value as written (one GLib cannot read as a
// string is "<unreadable>").
std::vector<std::string> exec_values(const std::string& entry) {
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gsize n = 0;
        gchar** keys = g_key_file_get_keys(kf, "Desktop Entry", &n, nullptr);
        for (gsize i = 0; i < n; ++i) {
            if (std::string_view(keys[i]) != "Exec") continue;
            GError* err = nullptr;
            gchar* v = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
            gchar* raw = g_key_file_get_value(kf, "Desktop Entry", "Exec", nullptr);
            out.push_back(v != nullptr && err == nullptr && raw != nullptr ? raw : "<unreadable>");
            g_free(v);
            g_free(raw);
            if (err != nullptr) g_error_free(err);
        }
        g_strfreev(keys);
    }
    g_key_file_free(kf);
    return out;
}

// Folder names that write keys and field codes of their own unless quoted
// and escaped as desktops read them. GLib checks that an entry's program
// exists on the Exec word before its field codes are read, so it loads no
// entry whose program path holds a "%" (written "%%"): those are checked
// as read, not launched.
struct Folder {
    const char* name;
    bool glib_loads;
};
const Folder kHostileFolders[] = {
    {"plain", true},
    {"My Apps", true},
    {"a\nExec=sh -c \"touch pwned\"\nX", true},
    {"quote \" back ` dollar $HOME slash \\ end\\", true},
    {"tab\tand\rreturn", true},
    {"\\n\\s\\\\ written escapes", true},
    {"semi;colon=equals [group] 'single'", true},
    {"\u00fcn\u00efc\u00f6d\u00e9 \u2713", true},
    {"pct %u %f %% %", false},
    {"b\nExec=sh -c \"touch pwned\" %u\nX", false},
};

// For each hostile folder name: the link handler's entry, launched by GLib
// as the desktop launches it for a link, runs the program in that folder
// with the link as its one argument, and nothing else; the entry holds one
// Exec key; the login entry names the same program and reads back as it.
TEST(DesktopExec, EveryHostilePathStaysOneArgumentWhenTheDesktopLaunchesIt) {
    testing::TempDir dir;
    for (const auto& [folder, glib_loads] : kHostileFolders) {
        const fs::path program = dir.path() / folder / "tarnwick";
        const fs::path got = dir.path() / "args.txt";
        fs::remove(got);
        ASSERT_TRUE(write_file_atomic(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                                   got.string() + ".tmp\" && mv \"" + got.string() + ".tmp\" \"" +
                                                   got.string() + "\"\n"));
        fs::permissions(program, fs::perms::owner_all);

        const auto entry = scheme_handler_entry(program.string());
        ASSERT_TRUE(entry) << folder;
        const auto execs = exec_values(*entry);
        ASSERT_EQ(execs.size(), 1u) << folder << "\n" << *entry;
        EXPECT_EQ(desktop_exec::exec_first_argument(execs[0]).value_or("?"), program.string()) << folder;

        const fs::path file = dir.path() / "io.tarnwick.Tarnwick.desktop";
        ASSERT_TRUE(write_file_atomic(file, *entry));
        if (glib_loads) {
        // Launched from a child process: GLib keeps the user's folders it
        // reads at a launch for the life of the process, and another test
        // of this program sets its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
            if (info == nullptr) ::_exit(2);
            GList uris{const_cast<char*>("tarnwick://open?page=x%20y"), nullptr, nullptr};
            ::_exit(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, nullptr) ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << folder;
        ASSERT_EQ(WEXITSTATUS(status), 0) << folder << ": 2 = the entry does not load, 3 = no launch\n" << *entry;
        for (int i = 0; i < 500 && !fs::exists(got); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(got).value_or("<not run>"), "tarnwick://open?page=x%20y\n") << folder;
        }

        const fs::path login = dir.path() / "autostart" / "io.tarnwick.Tarnwick.desktop";
        ASSERT_TRUE(autostart::write_run_entry(login, program)) << folder;
        const auto login_text = read_file(login);
        ASSERT_TRUE(login_text);
        const auto login_execs = exec_values(*login_text);
        ASSERT_EQ(login_execs.size(), 1u) << folder << "\n" << *login_text;
        EXPECT_EQ(desktop_exec::exec_first_argument(login_execs[0]).value_or("?"), program.string()) << folder;
        const auto read_back = autostart::read_run_entry(login);
        EXPECT_EQ(read_back.kind, autostart::RunEntry::Kind::Present) << folder;
        EXPECT_EQ(read_back.path, program) << folder;
    }

    // What no desktop entry can carry is refused by both writers.
    for (const char* bad : {"/a/b\x01/tarnwick", "/a/\xff/tarnwick"}) {
        EXPECT_FALSE(scheme_handler_entry(bad)) << bad;
        EXPECT_FALSE(autostart::write_run_entry(dir.path() / "x.desktop", bad)) << bad;
        EXPECT_FALSE(fs::exists(dir.path() / "x.desktop"));
    }
}

}  // namespace
}  // namespace tarnwick::gui
