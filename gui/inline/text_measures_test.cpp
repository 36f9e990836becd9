#include "gui/inline/text_measures.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

TEST(LooksLikeInstruction, CommandWordsAtTheStartOnly) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"  /t fix the tone", true},
        {"\tPlease shorten this", true},
        {"Rewrite: shorter", false},
        {"make", false},
        {"write\nmore text", false},
        {"Makeover ideas", false},
        {"TRANSLATE this", true},
        {"\xC3\x96VERS\xC3\x84TT till engelska", true},
        {"sn\xC3\xA4lla skriv kortare", true},
        {"Hi, please call me", false},
        {"   ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_instruction(c.text), c.expected) << c.text;
}

TEST(TextMeasures, CountsCharactersAndCutsWithAMarker) {
    EXPECT_EQ(count_utf8_chars("\xC3\xA5\xC3\xA4\xC3\xB6"), 3u);
    EXPECT_EQ(count_utf8_chars("\xF0\x9F\x98\x80"), 1u);
    EXPECT_EQ(truncate_chars_with_marker("abcdefgh", 5), "abcde\xE2\x80\xA6[+3 chars]");
    EXPECT_EQ(truncate_chars_with_marker("abc", 3), "abc");
    EXPECT_EQ(truncate_chars_with_marker("abc", 0), "\xE2\x80\xA6[+3 chars]");
    EXPECT_EQ(truncate_chars_with_marker("\xC3\xA5\xC3\xA4\xC3\xB6", 2), "\xC3\xA5\xC3\xA4\xE2\x80\xA6[+1 chars]");
    // An encoded surrogate is three characters as shown (three U+FFFD): the
    // marker counts what the cut left out of those.
    EXPECT_EQ(count_utf8_chars("\xED\xA0\x80z"), 4u);
    EXPECT_EQ(truncate_chars_with_marker("\xED\xA0\x80z", 2), "\xED\xA0\xE2\x80\xA6[+2 chars]");
}

TEST(FindQuotedReply, FindsTheBlankLineBeforeAQuote) {
    struct Case {
        std::string text;
        std::optional<std::size_t> draft_end;
    } cases[] = {
        {"See below.\n\nOn Mon, 3 Mar 2025 at 10:15, the sender wrote:\n> hi", 10},
        {"Thanks\n\n----------\nold", 6},
        {"Thanks\n\n-- \nJo", 6},
        {"Thanks\n\n- item\n- other", std::nullopt},
        {"Hi\n\nFrom: A\nSent: B\nTo: C\nbody", 2},
        {"Hi\n\nFrom A\nSent B\nlater", std::nullopt},
        {"Hi\r\n \t\r\n> quoted", 2},
        {"Hi\n\xC2\xA0\n> quoted", std::nullopt},
        {"Hi, she wrote: yes", std::nullopt},
        {"Hi\n\nAnna <anna@example.org> wrote:", 2},
    };
    for (const auto& c : cases) {
        auto q = find_quoted_reply(c.text);
        ASSERT_EQ(q.has_value(), c.draft_end.has_value()) << c.text;
        if (q) {
            EXPECT_EQ(q->draft_end, *c.draft_end) << c.text;
        }
    }
    auto q = find_quoted_reply("Hi\r\n\r\n> x");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->quote_start, 6u);
}

TEST(CommandPrefix, ParsesTheLeadingCommand) {
    struct Case {
        const char* text;
        const char* instruction;
        bool found;
    } cases[] = {
        {"", "", false},
        {"/t", "", true},
        {"/TARNWICK!", "", true},
        {"/T: Make it warmer", "Make it warmer", true},
        {"/t,shorter", "shorter", true},
        {"/t!! now", "! now", true},
        {"/tarnwickly", "/tarnwickly", false},
        {"/tx", "/tx", false},
        {" /t fix", " /t fix", false},
        {"/tarnwick\nmore", "more", true},
        {"/tarnwick\xC2\xA0" "fix", "fix", true},
    };
    for (const auto& c : cases) {
        auto r = parse_command_prefix(c.text);
        EXPECT_EQ(r.instruction, c.instruction) << c.text;
        EXPECT_EQ(r.found, c.found) << c.text;
    }
}

TEST(SplitInlineCommand, LastCommandAfterWhiteSpaceWins) {
    EXPECT_FALSE(split_inline_command("fix this/t now", false));
    auto c = split_inline_command("please /T shorter", false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->instruction, "shorter");
    EXPECT_EQ(c->start, 7u);
    EXPECT_EQ(c->end, 17u);
    EXPECT_FALSE(split_inline_command("/t", false));
    EXPECT_FALSE(split_inline_command("/t!", false));
    ASSERT_TRUE(split_inline_command("/t !", false));
    EXPECT_EQ(split_inline_command("/t !", false)->instruction, "!");
    EXPECT_EQ(split_inline_command("/tarnwick: summarise", false)->instruction, "summarise");
    EXPECT_FALSE(split_inline_command("/great", false));
    c = split_inline_command("Draft\n/t warmer  \nmore\n/t shorter\n", false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->instruction, "shorter");
    const std::string mail = "Hi\n/t warmer\n\nOn Mon, 3 Mar 2025 at 10:15, Bo wrote:\n/t ignored";
    EXPECT_EQ(split_inline_command(mail, true)->instruction, "warmer");
    EXPECT_EQ(split_inline_command(mail, false)->instruction, "ignored");
}

TEST(MatchPrefixLoose, IgnoresSpacingButNotWordBreaks) {
    EXPECT_EQ(match_prefix_loose("Dear  team,", "Dear team, the plan..."), "the plan...");
    EXPECT_EQ(match_prefix_loose("Dear\nteam,", "Dear team,\n\nthe plan"), "the plan");
    EXPECT_FALSE(match_prefix_loose("Dear te", "Dear team, the plan"));
    EXPECT_FALSE(match_prefix_loose("  ", "anything"));
    EXPECT_EQ(collapse_whitespace("  a \n\t b  "), "a b");
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
