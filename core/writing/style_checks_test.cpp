#include "core/writing/style_checks.h"

#include <gtest/gtest.h>

#include "core/writing/style_blocks_prompt.h"

namespace tarnwick::style {
namespace {

TEST(StyleChecks, RuleChecksOnTypicalAndBorderTexts) {
    struct Case {
        const char* what;
        Spec spec;
        const char* text;
        bool violated;
    };
    const Case cases[] = {
        {"blank text, empty ban phrase", BanPhrase{""}, " \n\t ", false},
        {"empty ban phrase in any text", BanPhrase{""}, "hello", true},
        {"blank text, no greeting", NoGreeting{}, "   ", false},
        {"one line then line feeds", NoNewlines{}, "one line\n\n", false},
        {"two lines with a blank between", NoNewlines{}, "one\n\ntwo", true},
        {"carriage returns", NoNewlines{}, "one\r\n \r\n", false},
        {"ban phrase any case", BanPhrase{"Per My Last"}, "as per my last email", true},
        {"ban phrase not trimmed", BanPhrase{" asap"}, "asap please", false},
        {"first piece one word", MaxSentences{1}, "Thanks. See you tomorrow.", false},
        {"two sentences", MaxSentences{1}, "I'm in. Call me later.", true},
        {"single word counts as one", MaxSentences{0}, "Sure", true},
        {"decimal point cuts", MaxSentences{1}, "3.5 hours left", false},
        {"ellipsis pieces do not count", MaxSentences{1}, "Well... that went well", false},
        {"good morning", NoGreeting{}, "Good morning team, here it is", true},
        {"dear all", NoGreeting{}, "Dear all,\nplease see below", true},
        {"goodbye is not a greeting", NoGreeting{}, "Goodbye for now", false},
        {"greeting on the second line", NoGreeting{}, "Quick note\nHi there", false},
        {"punctuation then greeting", NoGreeting{}, "...hej!", true},
        {"thanks alone", NoSignoff{}, "Thanks!", true},
        {"double slash and a name", NoSignoff{}, "See the file.\n// Anna", true},
        {"med vänliga hälsningar", NoSignoff{}, "I will send the file over as soon as I can.\nMed vänliga hälsningar", false},
        {"vänliga hälsningar", NoSignoff{}, "I will send the file over as soon as I can.\nVänliga hälsningar", true},
        {"closing line then a name", NoSignoff{}, "Here it is.\nBest regards,\nAnna", true},
        {"five words is never a sign-off", NoSignoff{}, "Thanks for all of this", false},
        {"sign-off three lines up", NoSignoff{}, "Thanks\nline two\n\nline three", false},
        {"flag pair only", NoEmoji{}, "Go \U0001F1F8\U0001F1EA", false},
        {"check mark", NoEmoji{}, "Done \u2713", true},
        {"star without selector", NoEmoji{}, "\u2B50 nice", false},
        {"star with selector", NoEmoji{}, "\u2B50\uFE0F nice", true},
        {"face", NoEmoji{}, "ok \U0001F600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(violates_spec(c.spec, c.text), c.violated);
    }
}

TEST(StyleChecks, FirstWordNeedsALetterDigitOrSlash) {
    EXPECT_FALSE(first_word_in("!!! ...", greeting_words()));
    EXPECT_FALSE(first_word_in("", greeting_words()));
    EXPECT_TRUE(first_word_in("  HALLÅ där", greeting_words()));
    EXPECT_FALSE(first_word_in("//Anna", signoff_words()));  // "//anna" is one run
    EXPECT_TRUE(first_word_in("// Anna", signoff_words()));
}

TEST(StyleChecks, StandingAndSituationalInstructions) {
    struct Case {
        const char* text;
        bool standing;
        bool situational;
    };
    const Case cases[] = {
        {"From now on, shorter", true, false},
        {"Remembered to attach it", true, false},
        {"Make it warmer", false, false},
        {"Tell him I'll be late", false, true},
        {"taxi can wait", false, true},            // "i can " inside a longer word
        {"I\u2019m in Paris", false, false},       // typographic apostrophe: only Paris counts
        {"I'm in Paris", false, true},
        {"See https://example.org for it", false, true},
        {"Mention the Lisbon trip and the Oslo office", false, true},
        {"Write short replies. Use bullet points", false, false},
        {"Write short replies: Use bullet points. Keep Warm", false, false},
        {"   ", false, false},
        {"Jag föredrar korta svar", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_standing_rule_phrase(c.text), c.standing);
        EXPECT_EQ(is_situational_instruction(c.text), c.situational);
    }
}

TEST(StyleChecks, ScopeKeysKeepOrderAndDuplicates) {
    EXPECT_EQ(scope_keys("  ", "WWW.GMAIL.COM "), std::vector<std::string>{"gmail.com"});
    EXPECT_EQ(scope_keys("Slack", "slack"), (std::vector<std::string>{"slack", "slack"}));
    EXPECT_TRUE(scope_keys("", "").empty());
}

TEST(StyleBlocks, PairLinesAndTitledBlock) {
    const std::vector<std::pair<std::string, std::string>> pairs{{" tone ", " warm "}, {"length", "short"}};
    const auto lines = style_blocks::pair_lines(pairs);
    EXPECT_EQ(lines, (std::vector<std::string>{"- tone: warm", "- length: short"}));
    EXPECT_EQ(style_blocks::titled_block("## Communication style", lines),
              "## Communication style\n- tone: warm\n- length: short");
    EXPECT_EQ(style_blocks::titled_block("## Communication style", {}), "");
}

}  // namespace
}  // namespace tarnwick::style
