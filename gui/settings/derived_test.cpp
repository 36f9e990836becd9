// A value made from config.toml's other keys: made once per change the
// source reads, whatever the number of asks.
#include "gui/settings/derived.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/fs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::settings {
namespace {

namespace fs = std::filesystem;

TEST(SettingsDerived, MadeOnceForEachChangeOfTheFiles) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    fs::create_directories(tmp.path() / ".tarnwick");
    const auto config_file = tmp.path() / ".tarnwick" / "config.toml";
    const auto write = [&](const std::string& text) { std::ofstream(config_file, std::ios::trunc) << text; };
    write("tutorial_playlist_url = \"https://videos.example/one\"\n");
    auto source = std::make_shared<const SettingsSource>(config_file, tmp.path() / "legacy.toml");
    int made = 0;
    Derived<std::string> playlist(source, [&made](const fs::path& file) {
        ++made;
        return try_read_file(file).value_or("");
    });

    for (int i = 0; i < 5; ++i) EXPECT_EQ(playlist.get(), "tutorial_playlist_url = \"https://videos.example/one\"\n");
    EXPECT_EQ(made, 1);
    write("tutorial_playlist_url = \"https://videos.example/a-second-one\"\n");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(playlist.get(), "tutorial_playlist_url = \"https://videos.example/a-second-one\"\n");
    EXPECT_EQ(made, 2);
    EXPECT_EQ(source->reads(), 2u);
}

}  // namespace
}  // namespace tarnwick::gui::settings
