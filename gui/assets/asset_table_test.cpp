#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "gui/assets/asset_table.h"
#include "testing/build_paths.h"

const tarnwick::gui::AssetTable& tw_fixture_table();

namespace tarnwick::gui {
namespace {

std::string source_file(const std::string& rel) {
    std::ifstream in(tarnwick::testing::source_dir().string() + "/gui/assets/testdata" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, EveryEntryDecompressesToItsFile) {
    const auto& t = tw_fixture_table();
    ASSERT_EQ(t.size(), 9u);
    for (const auto& key : t.keys()) {
        auto bytes = t.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, source_file(key)) << key;
    }
    EXPECT_FALSE(t.get("/missing.js"));
    EXPECT_FALSE(t.get("/INDEX.HTML"));
}

TEST(AssetTable, ServesRoutesFilesAndTypes) {
    const auto& t = tw_fixture_table();
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/onboarding/", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},
        {"/_app/start.js", "/_app/start.js", "text/javascript"},
        {"/_app/version.json", "/_app/version.json", "application/json"},
        {"/fonts/caudex.css", "/fonts/caudex.css", "text/css"},
        {"/fonts/caudex/caudex-normal-400-latin.woff2", "/fonts/caudex/caudex-normal-400-latin.woff2", "font/woff2"},
        {"/fonts/caudex/OFL.txt", "/fonts/caudex/OFL.txt", "text/plain"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/tarnwick_logo.png", "/tarnwick_logo.png", "image/png"},
        {"/Quiet%20Morning.mp3", "/Quiet Morning.mp3", "audio/mpeg"},
    };
    for (const auto& c : cases) {
        auto r = t.serve(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
        EXPECT_EQ(r->content_type, c.type) << c.path;
    }
}

TEST(AssetTable, DocumentsCarryAPolicyAllowingOnlyTheBuildsScripts) {
    const auto& t = tw_fixture_table();
    // One script file and the document's one inline script.
    ASSERT_EQ(t.script_hashes().size(), 2u);
    auto r = t.serve("/settings");
    ASSERT_TRUE(r);
    auto policy = t.content_security_policy();
    EXPECT_NE(r->bytes.find("<head><meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">"),
              std::string::npos);
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("media-src 'self' data: blob:;"), std::string::npos);
    // Other files are served byte for byte.
    EXPECT_EQ(t.serve("/_app/start.js")->bytes, source_file("/_app/start.js"));

    // Configured video hosts join the media sources and nothing else.
    auto with_videos = t.with_media_sources({"https://cdn.example.com", "http://127.0.0.1:8123"});
    auto widened = with_videos.content_security_policy();
    EXPECT_EQ(widened, std::string(policy).replace(policy.find("media-src 'self' data: blob:;"),
                                                   std::string_view("media-src 'self' data: blob:;").size(),
                                                   "media-src 'self' data: blob: https://cdn.example.com "
                                                   "http://127.0.0.1:8123;"));
    auto doc = with_videos.serve("/settings");
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->bytes.find(widened), std::string::npos);
}

TEST(AssetTable, EmptyTableFailsWithNotFound) {
    AssetTable empty;
    auto r = empty.serve("/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("not_found"));
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode("/%C3%A9"), "/\xC3\xA9");
    EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode("/%2"), "/%2");
    EXPECT_EQ(percent_decode("/%zz"), "/%zz");
}

}  // namespace
}  // namespace tarnwick::gui
