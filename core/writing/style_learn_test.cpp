#include "core/writing/style_learn.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/char_props.h"

namespace tarnwick::style_learn {
namespace {

std::string quoted(std::size_t chars, const char* open = "\"", const char* close = "\"") {
    return std::string(open) + std::string(chars, 'q') + close;
}

TEST(StartsWithFolded, Cases) {
    EXPECT_EQ(starts_with_folded("WHEN Messaging x", "when messaging "), 15u);
    EXPECT_EQ(starts_with_folded("När du skriver", "när du"), 7u);
    EXPECT_EQ(starts_with_folded("NÄR DU", "när du"), 7u);
    EXPECT_EQ(starts_with_folded("when", "when "), std::nullopt);
    EXPECT_EQ(starts_with_folded("", ""), 0u);
    // İ folds to two characters; a marker that stops after the first fails.
    EXPECT_EQ(starts_with_folded("İx", "i"), std::nullopt);
    EXPECT_EQ(starts_with_folded("İx", "i\u0307x"), 3u);
}

TEST(ScopeTarget, Cases) {
    struct Case {
        std::string rule;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"When messaging Jane Doe, be brief", "Jane Doe"},
        {"when replying to Jane, be brief", "Jane"},
        {"When messaging Jane about invoices", std::nullopt},
        {"When messaging Jane: be brief", std::nullopt},
        {"WHEN MESSAGING Jane Doe", "Jane Doe"},
        {"Always formal, except when messaging Jane Doe", std::nullopt},
        {"Always formal, except with my team. Also, when messaging Jane Doe be brief", "Jane Doe"},
        {"When messaging The Board", std::nullopt},
        {"When messaging new clients", std::nullopt},
        {"When messaging Jane Doe's team", "Jane Doe"},
        {"When messaging Anne Marie Louise Smith Jones", "Anne Marie Louise Smith"},
        {"when messaging  Jane Doe", std::nullopt},
        {"When writing to Jane Doe or when messaging Sam Smith", "Sam Smith"},
        {"When messaging jane, then when messaging Åsa Öberg, sign off", "Åsa Öberg"},
        {"När du skriver till Anna Berg, var kort", "Anna Berg"},
        {"when messaging 's", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(scope_target(c.rule), c.want);
    }
}

TEST(NormalizeText, Cases) {
    EXPECT_EQ(normalize_text("  Hello\t\nWORLD  "), "hello world");
    EXPECT_EQ(normalize_text(" \u00A0\u3000 "), "");
    EXPECT_EQ(text::collapse_ws("  Hello\t\nWORLD  "), "Hello WORLD");
}

TEST(LongExamples, StripAndCut) {
    struct Case {
        std::string rule;
        std::string want;
    };
    const Case cases[] = {
        {"Sign off warmly, e.g. " + quoted(140), "Sign off warmly, e.g. " + quoted(140)},
        {"Sign off warmly, e.g. " + quoted(141), "Sign off warmly"},
        {"Sign off warmly (E.G. " + quoted(141, "\u201C", "\u201D") + ") always", "Sign off warmly always"},
        {"For example, sign off warmly like this: " + quoted(150) + ", then stop.",
         "For example, sign off warmly like this then stop."},
        {"Keep it short \u2014 " + quoted(200), "Keep it short"},
        {quoted(300), ""},
        {"Prefer " + quoted(3) + " over " + quoted(142) + ".", "Prefer \"qqq\" over"},
        {"An open \" mark that nothing closes", "An open \" mark that nothing closes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.substr(0, 40));
        EXPECT_EQ(strip_long_example(c.rule), c.want);
    }
    // Stale offsets past the end are clamped instead of reading past the text.
    EXPECT_EQ(cut_example("Say hi \"x\"", 7, 500), "Say hi");
}

TEST(RuleIsSpecific, Cases) {
    EXPECT_TRUE(rule_is_specific("When messaging Jane Doe, be brief"));
    EXPECT_TRUE(rule_is_specific("Like " + quoted(141)));
    EXPECT_FALSE(rule_is_specific("Like " + quoted(140)));
    EXPECT_FALSE(rule_is_specific("Be brief"));
}

// ---- wording checks ----

TEST(RuleWords, Cases) {
    using W = std::vector<std::string>;
    EXPECT_EQ(rule_words("Don't use EMOJIS!"), (W{"dont", "use", "emojis"}));
    EXPECT_EQ(rule_words("Skriv kort — max 3 meningar."), (W{"skriv", "kort", "max", "3", "meningar"}));
    EXPECT_EQ(rule_words("It’s 😀 ok"), (W{"its", "ok"}));
    EXPECT_TRUE(rule_words("— !!").empty());
    EXPECT_EQ(find_word_runs({"a", "a", "a", "b"}, {"a", "a"}), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(find_word_runs({"a"}, {"a", "b"}).empty());
}

TEST(Negation, WordsAndWindow) {
    EXPECT_TRUE(is_negation_word("avoiding"));
    EXPECT_TRUE(is_negation_word("istället"));
    EXPECT_FALSE(is_negation_word("cu"));
    const auto w = rule_words("no matter what you write in the greeting");
    EXPECT_FALSE(negated_before(w, 7));  // the negation is six words back
    EXPECT_TRUE(negated_before(rule_words("avoid long greetings"), 2));
    EXPECT_FALSE(negated_before(rule_words("dont avoid greetings"), 2));
    EXPECT_FALSE(negated_before(rule_words("never mind greetings"), 2));
    EXPECT_FALSE(negated_before(rule_words("greetings"), 0));
}

TEST(SpecFitsText, Cases) {
    using namespace style;
    struct Case {
        Spec spec;
        const char* rule;
        bool want;
    };
    const Case cases[] = {
        {NoGreeting{}, "No greetings, please.", true},
        {NoGreeting{}, "Start with a greeting", false},
        {NoGreeting{}, "Skip the hi and hello", true},
        {NoGreeting{}, "Never start with history", false},  // "hi" is matched only whole
        {NoGreeting{}, "Inga hälsningar i början, tack", true},
        {NoEmoji{}, "Don't avoid emojis", false},
        {NoEmoji{}, "Avoid emojis", true},
        {NoSignoff{}, "Never mind the signature", false},
        {NoSignoff{}, "Don't add a sign off", true},
        {NoNewlines{}, "Write without line breaks", true},
        {NoNewlines{}, "Use a new line for each point", false},
        {BanPhrase{"cheers"}, "Cheers", true},
        {BanPhrase{"cheers"}, "Use cheers", false},
        {BanPhrase{"cheers"}, "Never end with cheers", true},
        {BanPhrase{"best regards"}, "Drop the best regards", true},
        {BanPhrase{"thanks"}, "No emojis please", false},
        {BanPhrase{"\u2014"}, "Avoid \u2014 dashes", true},
        {BanPhrase{"\u2014"}, "Avoid dashes", false},
        {MaxSentences{3}, "Be brief: max 3 sentences", true},
        {MaxSentences{3}, "Replies can be longer than 3 sentences", false},
        {MaxSentences{3}, "More paragraphs in replies", false},
        {MaxSentences{2}, "Håll det kort, högst två meningar", true},
        {NoGreeting{}, "Bullet points", true},
        {NoEmoji{}, "Bullet points", true},
        {NoGreeting{}, "no matter what you write in the greeting", false},
        {NoGreeting{}, "", true},
        {MaxSentences{1}, "", true},
        {BanPhrase{"cheers"}, "", false},
        {BanPhrase{""}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(spec_fits_text(c.spec, c.rule), c.want);
    }
}

TEST(StyleText, HugeHostileInputsComplete) {
    std::string many;
    for (int i = 0; i < 8000; ++i) many += "when messaging x ";
    EXPECT_EQ(scope_target(many), std::nullopt);
    std::string quotes(100000, '"');
    EXPECT_EQ(strip_long_example(quotes), quotes);
    std::string eg;
    for (int i = 0; i < 20000; ++i) eg += "e.g. ";
    // The lead-in is cut at the last marker, the one right before the quote.
    EXPECT_EQ(strip_long_example(eg + quoted(200)), eg.substr(0, 5 * 19999 - 1));
    EXPECT_FALSE(rule_words(std::string(100000, 'a') + " no greeting").empty());
}

}  // namespace
}  // namespace tarnwick::style_learn
