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

// No data folder: hidden, and a marker in the folder the program was
// started from is neither read nor written.
TEST(DockChoice, WithoutADataFolderTheIconIsHiddenAndNothingIsWritten) {
    testing::TempDir tmp;
    const auto before = fs::current_path();
    fs::current_path(tmp.path());
    std::ofstream("show-dock") << "";
    const bool read = hidden(fs::path{});
    record(fs::path{}, true);
    const bool kept = fs::exists(tmp.path() / "show-dock");
    fs::remove(tmp.path() / "show-dock");
    record(fs::path{}, false);
    const bool made = fs::exists(tmp.path() / "show-dock");
    fs::current_path(before);
    EXPECT_TRUE(read);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tarnwick::gui::dock_choice
