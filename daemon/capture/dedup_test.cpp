#include "daemon/capture/dedup.h"

#include <gtest/gtest.h>

namespace tarnwick::dedup {
namespace {

TEST(CleanText, Cases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks and invisibles", " \t\u200b\ufeff\n \n", ""},
        {"zero-width joins", "a\u200bb", "ab"},
        {"form feed vanishes", "a\fb", "ab"},
        {"squeeze, blank and repeated lines", "  x \t y  \r\n\nx  y\n", "x y"},
        {"a blank a", "a\n\na", "a"},
        {"a b a", "a\nb\na", "a\nb\na"},
        {"no-break space kept inside, trimmed at ends", "\u00a0a\u00a0b\u00a0", "a\u00a0b"},
        {"C1 controls stay", "a\u0085b", "a\u0085b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.name;
}

TEST(DropPartialLines, Cases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"single line unchanged", "one\r\n", "one\r\n"},
        {"unfinished word", "Hello wor\nHello world", "Hello world"},
        {"short prefix ending before a space stays", "Hi\nHi there", "Hi\nHi there"},
        {"16+ characters need no word test", "Meeting notes for\nMeeting notes for today", "Meeting notes for today"},
        {"repeated line stays", "abc\nabc\nabcdef", "abc\nabc\nabcdef"},
        {"prefix ending inside a character is no prefix", "caf\xc3\nab\ncaf\xc3\xa9", "caf\xc3\nab\ncaf\xc3\xa9"},
        {"chain of prefixes", "ab\nabc\nabcd", "abcd"},
        {"CRLF becomes LF and final break dropped", "x\r\ny\r\n", "x\ny"},
        {"blank lines stay", "Hello wor\n\nHello world", "\nHello world"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_partial_lines(c.in), c.out) << c.name;

    std::string many;
    for (int i = 0; i < 5001; ++i) many += "l\r\n";
    EXPECT_EQ(drop_partial_lines(many), many);
}

TEST(AppNameFromExe, Cases) {
    EXPECT_EQ(app_name_from_exe("Code.exe"), "code");
    EXPECT_EQ(app_name_from_exe(" WINWORD.EXE "), "winword");
    EXPECT_EQ(app_name_from_exe("Safari.app"), "safari");
    EXPECT_EQ(app_name_from_exe("Notepad.Exe"), "notepad.exe");
    EXPECT_EQ(app_name_from_exe(".exe"), "");
    EXPECT_EQ(app_name_from_exe("Foo .exe"), "foo ");
    EXPECT_EQ(app_name_from_exe("ÄPP"), "äpp");
}

}  // namespace
}  // namespace tarnwick::dedup
