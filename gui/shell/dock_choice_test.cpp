#include "gui/shell/dock_choice.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::dock_choice {
namespace {

namespace fs = std::filesystem;

TEST(DockChoice, HiddenUntilShownAndBackAcrossStarts) {
    testing::TempDir tmp;
    const auto folder = tmp.path() / "app";  // not made yet
    EXPECT_TRUE(hidden(folder));
    record(folder, false);
    EXPECT_TRUE(fs::exists(folder / "show-dock"));
    EXPECT_FALSE(hidden(folder));  // what the next start reads
    std::ofstream(folder / "hide-dock") << "";  // an older version's marker
    record(folder, true);
    EXPECT_TRUE(hidden(folder));
    EXPECT_FALSE(fs::exists(folder / "show-dock"));
    EXPECT_FALSE(fs::exists(folder / "hide-dock"));
    record(folder, true);  // hidden again: nothing to remove, no failure
    EXPECT_TRUE(hidden(folder));
}

}  // namespace
}  // namespace tarnwick::gui::dock_choice
