#include "core/settings/tutorial_videos.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::tutorial_videos {
namespace {

TEST(TutorialVideoAddress, OnlyPlainHttpAddressesGiveAnOrigin) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://Videos.Example.com/t/voice.mp4", "https://videos.example.com"},
        {"http://127.0.0.1:8123/v.mp4?x=1", "http://127.0.0.1:8123"},
        {"https://cdn.example.com", "https://cdn.example.com"},
        {"ftp://cdn.example.com/v.mp4", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://user@cdn.example.com/v.mp4", std::nullopt},
        {"https://cdn.example.com; script-src *", std::nullopt},
        {"https://cdn.example.com/a'b", std::nullopt},
        {"https://:80/v.mp4", std::nullopt},
        {"https://cdn.example.com:/v.mp4", std::nullopt},
        {"https://cdn.example.com:80x/v.mp4", std::nullopt},
        {"https://*.example.com/v.mp4", std::nullopt},
    };
    for (const auto& [address, origin] : cases) EXPECT_EQ(address_origin(address), origin) << address;
}

TEST(TutorialVideoSources, ReadFromTheSettingsFileKeepingOnlyUsableAddresses) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "config.toml";
    EXPECT_TRUE(read_sources(file).videos.empty());  // no file

    std::ofstream(file) << R"(mcp_port = 3333
tutorial_playlist_url = "  https://guides.example.com/list  "

[tutorial_videos]
voice-tutorial = "https://cdn.example.com/voice.mp4"
mcp-tutorial = "https://cdn.example.com/mcp.mp4"
aquarium-tutorial = "http://other.example.org:8080/aq.mp4"
edit-mode-tutorial = "file:///tmp/x.mp4"
inline-rewrite-tutorial = 7
)";
    auto s = read_sources(file);
    EXPECT_EQ(s.playlist, "https://guides.example.com/list");
    EXPECT_EQ(s.videos, (std::map<std::string, std::string>{{"aquarium-tutorial", "http://other.example.org:8080/aq.mp4"},
                                                            {"mcp-tutorial", "https://cdn.example.com/mcp.mp4"},
                                                            {"voice-tutorial", "https://cdn.example.com/voice.mp4"}}));
    EXPECT_EQ(media_origins(s), (std::vector<std::string>{"http://other.example.org:8080", "https://cdn.example.com"}));

    std::ofstream(file) << "tutorial_playlist_url = [\n";  // unreadable: nothing
    s = read_sources(file);
    EXPECT_TRUE(s.videos.empty());
    EXPECT_TRUE(s.playlist.empty());
}

}  // namespace
}  // namespace tarnwick::tutorial_videos
