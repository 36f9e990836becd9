// A program started for the user (here the handler of a scheme of its own,
// found through the user's desktop entries) runs with the user's umask,
// whichever program of ours started this one, and without the variable that
// carries that umask between our programs.
#include "gui/host/launch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/private_data.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LaunchForUser, TheStartedProgramGetsTheUsersUmask) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data", config = dir.path() / "config", out = dir.path() / "out";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(out);
    const fs::path probe = dir.path() / "probe.sh";
    std::ofstream(probe) << "#!/bin/sh\n"
                            "n=$(basename \"$1\")\n"
                            "{ umask; echo \"var=${TARNWICK_USER_UMASK-unset}\"; } > \"" << out.string()
                         << "/$n.tmp\" && mv \"" << out.string() << "/$n.tmp\" \"" << out.string() << "/$n\"\n";
    fs::permissions(probe, fs::perms::owner_all);
    std::ofstream(data / "applications" / "tw-umask-probe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Umask probe\nExec=" << probe.string()
        << " %u\nMimeType=x-scheme-handler/tw-umask-probe;\nNoDisplay=true\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/tw-umask-probe=tw-umask-probe.desktop\n";
    // Before GIO reads the desktop entries for the first time.
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);

    struct Case {
        const char* name;
        mode_t started_with;
        const char* recorded;  // the variable as a program of ours left it, or none
        const char* expected;
    };
    const Case cases[] = {
        {"first", 022, nullptr, "0022"},
        // Started by another program of ours, which had already set 077.
        {"second", 077, "027", "0027"},
    };
    for (const auto& c : cases) {
        ::umask(c.started_with);
        if (c.recorded) ::setenv(private_data::kUserUmaskVariable, c.recorded, 1);
        else ::unsetenv(private_data::kUserUmaskVariable);
        private_data::restrict_new_files();
        ASSERT_TRUE(launch_for_user(std::string("tw-umask-probe:") + c.name)) << c.name;
        const fs::path result = out / (std::string("tw-umask-probe:") + c.name);
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(result); })) << c.name;
        EXPECT_EQ(slurp(result), std::string(c.expected) + "\nvar=unset\n") << c.name;
        // This program itself stays owner-only.
        const mode_t now = ::umask(077);
        EXPECT_EQ(now, 077) << c.name;
    }
    ::unsetenv(private_data::kUserUmaskVariable);
    EXPECT_FALSE(launch_for_user("tw-no-such-scheme:x"));
}

}  // namespace
}  // namespace tarnwick::gui
