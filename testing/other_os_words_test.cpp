#include "testing/other_os_words.h"
#include "testing/build_paths.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(OtherOsWords, WholeWordsOfTheListAreFoundOnceEach) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Open the Terminal and run tarnwick_d --help", {}},
        {"Open System Settings, then Finder", {"System Settings", "Finder"}},
        {"Machines and macOS", {"macOS"}},        // "Mac" inside a word is no word
        {"tarnwick.exe and tarnwick.exe", {".exe"}},  // each word once
        {"Press ⌘ K or Cmd+K", {"Cmd+", "⌘"}},
        {"the Option key, the Command key", {"Option key", "Command key"}},
        {"Windowsill", {}},
        {"C:\\Users\\ann", {"C:\\"}},
    };
    for (const auto& c : cases) {
        auto got = other_os_words(c.text);
        std::sort(got.begin(), got.end());
        auto want = c.words;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.text;
    }
}

// The texts of a front-end source file that a page can show: the quoted
// texts holding a space (sentences, not keys or identifiers), and for a
// component its markup outside scripts, styles, comments and braces.
std::vector<std::string> shown_texts(const std::string& src, bool component) {
    std::vector<std::string> out;
    std::string markup;
    enum class In { code, markup, script, style } where = component ? In::markup : In::code;
    int braces = 0;
    for (std::size_t i = 0; i < src.size();) {
        auto starts = [&](std::string_view w) { return src.compare(i, w.size(), w) == 0; };
        if (where == In::markup && braces == 0) {
            if (starts("<script")) { where = In::script; i = src.find('>', i); i = i == std::string::npos ? src.size() : i + 1; continue; }
            if (starts("<style")) { where = In::style; continue; }
            if (starts("<!--")) { auto e = src.find("-->", i); i = e == std::string::npos ? src.size() : e + 3; continue; }
            if (src[i] == '{') { ++braces; ++i; continue; }
            markup += src[i++];
            continue;
        }
        if (where == In::style) {
            auto e = src.find("</style>", i);
            i = e == std::string::npos ? src.size() : e + 8;
            where = In::markup;
            continue;
        }
        if (where == In::script && starts("</script>")) { where = In::markup; i += 9; continue; }
        // Code: a script, a module, or an expression in braces.
        if (starts("//")) { auto e = src.find('\n', i); i = e == std::string::npos ? src.size() : e; continue; }
        if (starts("/*")) { auto e = src.find("*/", i + 2); i = e == std::string::npos ? src.size() : e + 2; continue; }
        const char c = src[i];
        if (c == '"' || c == '\'' || c == '`') {
            std::string text;
            for (++i; i < src.size() && src[i] != c; ++i) {
                if (src[i] == '\\' && i + 1 < src.size()) ++i;
                text += src[i];
            }
            ++i;
            if (text.find(' ') != std::string::npos) out.push_back(text);
            continue;
        }
        if (where == In::markup) {
            if (c == '{') ++braces;
            if (c == '}') --braces;
        }
        ++i;
    }
    if (!markup.empty()) out.push_back(markup);
    return out;
}

TEST(OtherOsWords, ShownTextsOfASourceLeaveCodeAndCommentsOut) {
    const std::string component =
        "<script>\n// Finder\nconst k = 'keychain';\nconst m = 'Open System Settings now';\n</script>\n"
        "<p title=\"Open Finder\">Press {mac ? 'Cmd+K' : 'the Option key now'} to go</p>\n<!-- Windows -->\n"
        "<style>.Windows { }</style>";
    const auto texts = shown_texts(component, true);
    std::string all;
    for (const auto& t : texts) all += t + "\n";
    auto got = other_os_words(all);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Finder", "Option key", "System Settings"})) << all;
}

// Every text the pages show names this desktop's places only.
TEST(OtherOsWords, ThePagesNameNoOtherSystemsPlaces) {
    const fs::path src = tarnwick::testing::source_dir() / "frontend" / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const auto p = e.path();
        const auto ext = p.extension().string();
        const auto name = p.filename().string();
        if (!e.is_regular_file() || (ext != ".svelte" && ext != ".js" && ext != ".ts") ||
            name.find(".test.") != std::string::npos)
            continue;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        ++files;
        for (const auto& t : shown_texts(text.str(), ext == ".svelte"))
            EXPECT_EQ(other_os_words(t), std::vector<std::string>{}) << p << ": " << t;
    }
    EXPECT_GT(files, 50u);
}

// The format texts of the log calls in a C++ source, commented-out calls
// too: the string literals (adjacent ones joined) that open the arguments
// of `.trace(`, `.debug(`, `.info(`, `.warn(` and `.error(`.
std::vector<std::string> log_texts(const std::string& src) {
    std::vector<std::string> out;
    for (std::string_view call : {".trace(", ".debug(", ".info(", ".warn(", ".error("}) {
        for (size_t at = src.find(call); at != std::string::npos; at = src.find(call, at + 1)) {
            size_t i = at + call.size();
            std::string text;
            for (;;) {
                while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
                if (i >= src.size() || src[i] != '"') break;
                for (++i; i < src.size() && src[i] != '"'; ++i) {
                    if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
                    text += src[i];
                }
                ++i;
            }
            if (!text.empty()) out.push_back(std::move(text));
        }
    }
    return out;
}

TEST(OtherOsWords, LogTextsOfASourceAreTheFormatsOfItsLogCalls) {
    const std::string src =
        "log().info(\"Starting the loop \\\"fast\\\" \"\n   \"with AX walks\");\n// logger().warn(\"in Finder\") is "
        "a comment\nx.warn(name);\ny.error(  \"UIA {}\", e);\nz.information(\"Windows\");\n";
    std::vector<std::string> words;
    for (const auto& t : log_texts(src))
        for (auto& w : other_os_words(t)) words.push_back(t + " | " + w);
    EXPECT_EQ(words, (std::vector<std::string>{"Starting the loop \\\"fast\\\" with AX walks | AX", "in Finder | Finder",
                                               "UIA {} | UIA"}));
}

// Every log line the programs write names this desktop's interfaces only.
TEST(OtherOsWords, TheProgramsLogLinesNameNoOtherSystemsInterfaces) {
    std::size_t files = 0;
    for (const char* dir : {"base", "core", "platform", "daemon", "gui", "bridge"}) {
        const fs::path root = tarnwick::testing::source_dir() / dir;
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const auto p = e.path();
            const auto ext = p.extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h") || p.stem().string().ends_with("_test"))
                continue;
            std::ifstream in(p);
            std::stringstream text;
            text << in.rdbuf();
            ++files;
            for (const auto& t : log_texts(text.str()))
                EXPECT_EQ(other_os_words(t), std::vector<std::string>{}) << p << ": " << t;
        }
    }
    EXPECT_GT(files, 500u);
}

}  // namespace
}  // namespace tarnwick::testing
