#include "core/text/snapshot_key.h"

#include <gtest/gtest.h>

namespace tarnwick::snapshot_key {
namespace {

TEST(SnapshotKey, ContentHashKnownDigests) {
    EXPECT_EQ(content_hash_hex("abc", "app", std::nullopt),
              "e9612253663547c9eec3a6159ae3ac9d1013ac714ae778b1a037a7c6674885f9");
    EXPECT_EQ(content_hash_hex("abc", "app", "https://example.com/?utm_source=a#top"),
              "6f2cf4cf466f54dca2baaf010c55d0e196be8b7cda5bdf6827b3d0c695d993dc");
    // An address that normalises to nothing hashes like no address.
    EXPECT_EQ(content_hash_hex("abc", "app", "  "), content_hash_hex("abc", "app", std::nullopt));
    // The separators keep the parts apart.
    EXPECT_NE(content_hash_hex("ab", "capp", std::nullopt), content_hash_hex("abc", "app", std::nullopt));
}

TEST(SnapshotKey, NormalizeUrl) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  https://a.example/x?utm_source=n&id=3&FBCLID=z#frag \n", "https://a.example/x?id=3"},
        {"https://a.example/x?", "https://a.example/x"},
        {"https://a.example/x?utm_medium=a&&t=1", "https://a.example/x"},
        {"https://a.example/x?v=1234567890", "https://a.example/x"},
        {"https://a.example/x?v=123456789", "https://a.example/x?v=123456789"},
        {"https://a.example/x?v=abcdef1234567890", "https://a.example/x"},
        {"https://a.example/x?v=abcdefghijklmnopq", "https://a.example/x?v=abcdefghijklmnopq"},
        {"https://a.example/x?=utm&page=2;utm_source=x", "https://a.example/x?=utm&page=2;utm_source=x"},
        {"https://a.example/x?time=1&tt=2", "https://a.example/x?time=1&tt=2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_url(c.in), c.out) << c.in;
}

TEST(SnapshotKey, SiteKey) {
    struct Case {
        std::optional<std::string> url;
        const char* app;
        std::optional<std::string> key;
    } cases[] = {
        {"https://www.GitHub.com/a?b", "Chrome", "github.com"},
        {"http://localhost:3000/x", "Chrome", "localhost:3000"},
        {"https://a.example#frag", "Chrome", "a.example#frag"},
        {"https://", "Google Chrome", std::nullopt},
        {std::nullopt, "Firefox", std::nullopt},
        {std::nullopt, "Code", "editor"},
        {std::nullopt, "gnome-terminal-server", "terminal"},
        {std::nullopt, "konsole", "terminal"},
        {std::nullopt, "kitty", "terminal"},
        {std::nullopt, "chromium", std::nullopt},
        {std::nullopt, "epiphany", std::nullopt},
        {std::nullopt, "gedit", "editor"},
        {std::nullopt, "emacs", "editor"},
        {std::nullopt, "pwsh", "pwsh"},
        {std::nullopt, "Slack", "slack"},
        {std::nullopt, "Notepad", "notepad"},
    };
    for (const auto& c : cases) EXPECT_EQ(site_key(c.url, c.app), c.key) << c.app << " " << c.url.value_or("-");
}

}  // namespace
}  // namespace tarnwick::snapshot_key
