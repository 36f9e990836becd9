#include "core/settings/help_links.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::help_links {
namespace {

TEST(HelpLinks, ReadFromTheSettingsFileKeepingOnlyKnownLinksWithUsableAddresses) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "config.toml";
    EXPECT_TRUE(read_help_links(file).links.empty());  // no file

    std::ofstream(file) << R"toml(mcp_port = 3333

[help_links]
discord = "  https://discord.example.com/invite  "
docs = "https://docs.example.com"
x = "https://x.example.com/tarnwick"
instagram = "https://instagram.example.com/tarnwick"
linkedin = "ftp://linkedin.example.com"
reddit = "javascript:alert(1)"
slack = 42
homepage = "https://example.com"
bug_form = ""
privacy = "https://example.com/privacy"
terms = "mailto:"

[help_links.creators]
"Bo" = "https://example.com/bo"
"Ada Lovelace" = "https://example.com/ada"
"Eve" = "file:///etc/passwd"
)toml";
    const auto h = read_help_links(file);
    EXPECT_EQ(h.links, (std::map<std::string, std::string>{{"discord", "https://discord.example.com/invite"},
                                                          {"docs", "https://docs.example.com"},
                                                          {"instagram", "https://instagram.example.com/tarnwick"},
                                                          {"privacy", "https://example.com/privacy"},
                                                          {"x", "https://x.example.com/tarnwick"}}));
    EXPECT_EQ(h.creators, (std::vector<std::pair<std::string, std::string>>{{"Ada Lovelace", "https://example.com/ada"},
                                                                           {"Bo", "https://example.com/bo"}}));

    std::ofstream(file) << "[help_links\nbroken";
    EXPECT_TRUE(read_help_links(file).links.empty());
}

}  // namespace
}  // namespace tarnwick::help_links
