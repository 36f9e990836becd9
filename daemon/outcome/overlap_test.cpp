#include "daemon/outcome/overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::outcome {
namespace {

TEST(TerminalApp, TerminalsOfThisDesktopAfterDirectionMarksAndCase) {
    struct Case {
        std::string app;
        bool terminal;
    };
    // Terminals of this desktop by process name and WM_CLASS; a shell or an
    // editor is not one.
    const Case cases[] = {{"gnome-terminal-server", true}, {"Konsole", true},   {"xterm", true},
                          {"tilix", true},                 {"sakura", true},    {"xfce4-terminal", true},
                          {"Kitty\u200F", true},           {"ghostty", true},   {"kgx", true},
                          {"bash", false},                 {"pwsh", false},     {"gedit", false},
                          {"Windows Terminal", false},     {"codex", false},    {" kitty", false},
                          {"kitty ", false}};
    for (const auto& c : cases) EXPECT_EQ(is_terminal_app(c.app), c.terminal) << c.app;
}

std::string words(int from, int n) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += "word" + std::to_string(i) + " ";
    return s;
}

TEST(WordOverlap, NoneWithoutSomethingToCompare) {
    EXPECT_FALSE(word_overlap_score("   ", std::vector<std::string>{"x"}));
    EXPECT_FALSE(word_overlap_score("hello", std::vector<std::string>{}));
}

TEST(WordOverlap, ShortOutputsAreSubstringTests) {
    const std::vector<std::string> later = {"Header\nThanks,  SEE you   Tomorrow! bye", "okay"};
    EXPECT_EQ(*word_overlap_score("thanks, see you tomorrow!", later), 1.0);
    EXPECT_EQ(*word_overlap_score("thanks see you tomorrow", later), 0.0);  // punctuation must match
    EXPECT_EQ(*word_overlap_score("ka", later), 1.0);                        // inside a word counts
}

TEST(WordOverlap, LongOutputsShareDistinctWords) {
    const std::string output = words(0, 20);  // 20 distinct words, well over 80 characters
    EXPECT_DOUBLE_EQ(*word_overlap_score(output, std::vector<std::string>{"pre " + words(0, 20) + " post"}), 1.0);
    EXPECT_DOUBLE_EQ(*word_overlap_score(output, std::vector<std::string>{words(10, 10) + words(10, 10)}), 0.5);
    EXPECT_DOUBLE_EQ(*word_overlap_score(std::string(100, '!'), std::vector<std::string>{"anything"}), 0.0);
    // The best text wins.
    EXPECT_DOUBLE_EQ(*word_overlap_score(output, std::vector<std::string>{words(0, 5), words(0, 15)}), 0.75);
}

TEST(WordOverlap, WordsBeyondTheFirst8000BytesOfAWindowDoNotCount) {
    const std::string output = words(0, 20);
    std::string later;
    for (int i = 0; i < 3995; ++i) later += "\u00E9";  // 7,990 bytes, 3,995 characters
    later += " " + words(0, 20);                      // one window, but past the byte limit
    const double s = *word_overlap_score(output, std::vector<std::string>{later});
    EXPECT_LT(s, 0.2);
}

TEST(Phrase, WholeWordsAfterFolding) {
    EXPECT_TRUE(contains_as_phrase("He said \u201Cdon\u2019t\u201D \u2014 fine\u00A0now", "said \"don't\" - fine now"));
    EXPECT_FALSE(contains_as_phrase("okay then", "ok"));
    EXPECT_FALSE(contains_as_phrase("OK then", "ok"));
    EXPECT_TRUE(contains_as_phrase("okay, ok then", "ok"));
    EXPECT_FALSE(contains_as_phrase("anything", "   "));
}

// A later text of 8,000 characters is one window; one more character makes
// two, sharing the overlap.
TEST(CharWindows, WindowsShareTheOverlap) {
    std::string text;
    for (int i = 0; i < 8001; ++i) text += static_cast<char>('a' + i % 26);
    const std::string_view first8000 = std::string_view(text).substr(0, 8000);
    EXPECT_EQ(char_windows(first8000, 8000, 2000), (std::vector<std::string_view>{first8000}));
    EXPECT_EQ(char_windows(text, 8000, 2000),
              (std::vector<std::string_view>{first8000, std::string_view(text).substr(6000)}));
    EXPECT_EQ(char_windows("", 8000, 2000), (std::vector<std::string_view>{""}));
}

TEST(CharTail, SkipsCharacters) {
    EXPECT_EQ(chars_to_string("héllo", 2), "llo");
    EXPECT_EQ(chars_to_string("hé", 2), "");
    EXPECT_EQ(chars_to_string("hé", 5), "");
    EXPECT_EQ(chars_to_string("hé", 0), "hé");
}

}  // namespace
}  // namespace tarnwick::outcome
