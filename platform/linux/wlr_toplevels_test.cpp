#include "platform/linux/wlr_toplevels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// One process under a /proc of the test's own: its program file, its
// command name and its start (field 22 of its stat line).
void add_process(const fs::path& root, int pid, const std::string& exe, const std::string& comm,
                 unsigned long long start, int parent = 1) {
    const fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    std::ofstream(dir / "comm") << comm << "\n";
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << parent << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << start
                                << " 0 0\n";
}

// The window's process is the newest one whose program the app id names,
// by its file's name or its command name, whole or by its last part,
// letter case aside, and not started by another one of them; none where no
// program is so named.
TEST(WlrToplevels, AWindowsProcessIsTheNewestProgramItsAppIdNames) {
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "proc";
    add_process(root, 310, "/usr/bin/zenity", "zenity", 5000);
    add_process(root, 320, "/usr/bin/zenity", "zenity", 9000);  // the newer zenity
    add_process(root, 330, "/usr/bin/xterm", "xterm", 7000);
    add_process(root, 340, "/usr/bin/gnome-text-editor (deleted)", "gnome-text-edi", 8000);
    add_process(root, 350, "", "featherpad", 6000);  // no program file to read: its command name
    add_process(root, 360, "/usr/lib/firefox-esr/firefox-esr", "firefox-esr", 4000);
    // Its content process, newer, runs the same program: never the window's.
    add_process(root, 370, "/usr/lib/firefox-esr/firefox-esr", "Isolated Web Co", 9500, 360);
    fs::create_directories(root / "self");  // not a process number

    struct Case {
        const char* app_id;
        ProcessId want;
    } cases[] = {
        {"zenity", 320},
        {"XTerm", 330},
        {"gnome-text-editor", 340},
        {"featherpad", 350},
        {"org.mozilla.firefox-esr", 360},
        {"org.gnome.TextEditor", 0},
        {"zeni", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(process_of_app(c.app_id, getuid(), root), c.want) << c.app_id;
    // Another user's processes are never the user's windows.
    EXPECT_EQ(process_of_app("zenity", getuid() + 1, root), 0u);
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
