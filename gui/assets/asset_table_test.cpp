#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "gui/assets/asset_table.h"
#include "testing/build_paths.h"

const tarnwick::gui::AssetTable& tw_fixture_table();
extern "C" const unsigned char tw_fixture_blob[];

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

// Pages of [at, at + size) that this process has in its memory, or -1 when
// its page map cannot be read.
int present_pages(const void* at, std::size_t size) {
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(at) / page;
    const auto last = (reinterpret_cast<std::uintptr_t>(at) + size - 1) / page;
    int n = 0;
    for (auto p = first; p <= last && n >= 0; ++p) {
        std::uint64_t entry = 0;
        if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) != sizeof entry)
            n = -1;  // unreadable: no count
        else
            n += static_cast<int>(entry >> 63);
    }
    ::close(fd);
    return n;
}

// The files are read from the program's own file, so serving every one of
// them leaves the compressed blob's pages out of the program's memory; bytes
// that lie outside the program's file are not read from it.
TEST(AssetTable, ServingReadsTheProgramFileAndKeepsTheBlobOutOfMemory) {
    const auto& t = tw_fixture_table();
    for (const auto& key : t.keys()) ASSERT_TRUE(t.serve(key)) << key;
    EXPECT_EQ(present_pages(tw_fixture_blob, 64 * 1024), 0);

    auto read = read_from_program_file(tw_fixture_blob, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::memcmp(read->data(), tw_fixture_blob, read->size()), 0);
    EXPECT_GT(present_pages(tw_fixture_blob, 4096), 0);  // what the comparison read

    const std::string elsewhere(4096, 'x');
    EXPECT_FALSE(read_from_program_file(reinterpret_cast<const unsigned char*>(elsewhere.data()), elsewhere.size()));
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
