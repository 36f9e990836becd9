#include "gui/onboarding/ai_apps.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::onboarding {
namespace {

namespace fs = std::filesystem;

TEST(AiApps, KnownProgramsByTheirDesktopEntriesOnceEachTheFirstFolderWinning) {
    testing::TempDir tmp;
    const fs::path local = tmp.path() / "local", system = tmp.path() / "system";
    fs::create_directories(local);
    fs::create_directories(system);
    for (const auto& f : {system / "cursor.desktop", local / "co.anysphere.cursor.desktop", system / "dev.zed.Zed.desktop",
                          system / "gedit.desktop", system / "claude-desktop.desktop"})
        std::ofstream(f) << "[Desktop Entry]\nType=Application\n";
    fs::create_directories(system / "code.desktop");  // a folder is not an entry
    const auto apps = installed_ai_apps({local, system, tmp.path() / "missing"});
    std::vector<std::pair<std::string, fs::path>> got;
    for (const auto& a : apps) got.emplace_back(a.name, a.entry);
    const std::vector<std::pair<std::string, fs::path>> want = {
        {"Claude", system / "claude-desktop.desktop"},
        {"Cursor", local / "co.anysphere.cursor.desktop"},
        {"Zed", system / "dev.zed.Zed.desktop"}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(installed_ai_apps({}).empty());
}

TEST(AiApps, TheFoldersFollowTheDesktopsVariables) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_DATA_DIRS", "/opt/share::/usr/share");
    const auto dirs = application_dirs();
    const std::vector<fs::path> want = {"/home/u/.local/share/applications",
                                        "/home/u/.local/share/flatpak/exports/share/applications",
                                        "/opt/share/applications",
                                        "/usr/share/applications",
                                        "/var/lib/flatpak/exports/share/applications",
                                        "/var/lib/snapd/desktop/applications"};
    EXPECT_EQ(dirs, want);
    env.set("XDG_DATA_HOME", "/data");
    EXPECT_EQ(application_dirs().front(), fs::path("/data/applications"));
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
