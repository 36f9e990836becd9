#include "daemon/style/rule_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::style {
namespace {

TEST(SpecText, WritesCompactJsonWithCheckFirst) {
    struct Case {
        Spec spec;
        std::string json;
    };
    const Case cases[] = {
        {NoNewlines{}, R"({"check":"no_newlines"})"},
        {BanPhrase{"circle back"}, R"({"check":"ban_phrase","phrase":"circle back"})"},
        {BanPhrase{"say \"hi\"\\\n"}, R"({"check":"ban_phrase","phrase":"say \"hi\"\\\n"})"},
        {BanPhrase{""}, R"({"check":"ban_phrase","phrase":""})"},
        {MaxSentences{3}, R"({"check":"max_sentences","max":3})"},
        {MaxSentences{18446744073709551615ull}, R"({"check":"max_sentences","max":18446744073709551615})"},
        {NoGreeting{}, R"({"check":"no_greeting"})"},
        {NoSignoff{}, R"({"check":"no_signoff"})"},
        {NoEmoji{}, R"({"check":"no_emoji"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spec_to_json(c.spec), c.json);
        auto back = deserialize_spec(c.json);
        ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error().message();
        EXPECT_EQ(*back, c.spec) << c.json;
    }
}

TEST(SpecText, ReadsTaggedObjectsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::optional<Spec> want;  // nullopt: the read fails
        const char* error_part = "";
    };
    const Case cases[] = {
        {R"({"max":3,"check":"max_sentences"})", MaxSentences{3}},
        {" \n\t{\"check\":\"no_emoji\"}\r\n ", NoEmoji{}},
        {R"({"check":"no_emoji","phrase":"x","extra":[1,{"a":2}]})", NoEmoji{}},
        {R"({"check":"ban_phrase","phrase":""})", BanPhrase{""}},
        {R"({"check":"ban_phrase"})", std::nullopt, "the variant BanPhrase of Spec"},
        {R"({"check":"ban_phrase","phrase":3})", std::nullopt, "the variant BanPhrase of Spec"},
        {R"({"check":"max_sentences"})", std::nullopt, "the variant MaxSentences of Spec"},
        {R"({"check":"max_sentences","max":-1})", std::nullopt, "the variant MaxSentences of Spec"},
        {R"({"check":"max_sentences","max":2.5})", std::nullopt, "the variant MaxSentences of Spec"},
        {R"({"check":"max_sentences","max":"3"})", std::nullopt, "the variant MaxSentences of Spec"},
        {R"({"check":"max_sentences","max":18446744073709551616})", std::nullopt, "the variant MaxSentences of Spec"},
        {R"({"check":"No_emoji"})", std::nullopt, "`no_newlines`, `ban_phrase`, `max_sentences`"},
        {R"({"phrase":"x"})", std::nullopt, "check"},
        {R"({"check":"no_emoji","check":"no_emoji"})", std::nullopt, "duplicate"},
        {R"({"check":null})", std::nullopt},
        {R"({"check":"no_emoji"} x)", std::nullopt},
        {R"({"check":"no_emoji"}{})", std::nullopt},
        {R"("no_emoji")", std::nullopt, "record Spec named by its `check`"},
        {"null", std::nullopt, "record Spec named by its `check`"},
        {"3", std::nullopt, "record Spec named by its `check`"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = deserialize_spec(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
                << c.text << ": " << got.error().message();
        }
    }
}

TEST(SpecText, RuleWordsDecideWhetherAReadableSpecStands) {
    struct Case {
        const char* spec;
        const char* rule;
        bool keep;
    };
    const Case cases[] = {
        // Unreadable specs have nothing to contradict.
        {"not json", "Use lots of newlines", true},
        {R"({"check":"bogus"})", "Always greet warmly", true},
        {R"({"check":"no_newlines"})", "Never use line breaks", true},
        {R"({"check":"no_newlines"})", "Always use line breaks between points", false},
        {R"({"check":"no_greeting"})", "Don't open with a greeting", true},
        {R"({"check":"no_greeting"})", "Always start with a warm greeting", false},
        {R"({"check":"ban_phrase","phrase":"circle back"})", "Never say circle back", true},
        {R"({"check":"ban_phrase","phrase":"circle back"})", "Never say synergy", false},
        {R"({"check":"max_sentences","max":3})", "Keep replies short", true},
        {R"({"check":"max_sentences","max":3})", "Write longer, more detailed replies", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_spec_json(c.spec, c.rule), c.keep) << c.spec << " / " << c.rule;
}

}  // namespace
}  // namespace tarnwick::style
