#include "core/text/send_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/char_props.h"

namespace tarnwick::send_diff {
void PrintTo(const SendHunk& h, std::ostream* os) {
    *os << "{" << h.before << "|" << h.removed << "|" << h.added << "}";
}

namespace {

std::string numbered(int from, int to, const char* prefix = "w") {
    std::string s;
    for (int i = from; i < to; ++i) s += std::string(prefix) + std::to_string(i) + " ";
    return s;
}

TEST(SendDiff, Normalize) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"  Hello\u00A0\u00A0world.  ", "Hello world"},
        {"It\u2019s \u201Cdone\u201D \u2014 ok\u2032", "It's \"done\" - ok'"},
        {"\u201Bkept\u201F", "\u201Bkept\u201F"},
        {"Wow!!. . !", "Wow"},
        {"Really?", "Really?"},
        {"Tab\tand\r\nlines\u2028here", "Tab and lines here"},
        {"   ...!!  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
    EXPECT_EQ(fold_text(" a.  b! "), "a. b!");
}

TEST(SendDiff, Classify) {
    struct Case {
        std::string output, sent;
        SendMatch want;
    };
    const Case cases[] = {
        {"Hello world.", "Hello   world", SendMatch::Verbatim},
        {"It\u2019s done", "It's done", SendMatch::Verbatim},
        {"  !! ", ". .", SendMatch::Verbatim},
        {"Thanks!", "thanks", SendMatch::Replaced},
        {"Really?", "Really", SendMatch::Replaced},
        {"", "Something new", SendMatch::Replaced},
        {"Something new", "", SendMatch::Replaced},
        // 3 common words over a shorter side of 10: exactly 0.3.
        {"a b c " + numbered(0, 7), "a b c " + numbered(0, 7, "x") + "tail more", SendMatch::Edited},
        {"a b " + numbered(0, 8), "a b " + numbered(0, 8, "x"), SendMatch::Replaced},
        {"see you at noon tomorrow", "see you at one tomorrow", SendMatch::Edited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + " | " + c.sent);
        EXPECT_EQ(classify(c.output, c.sent), c.want);
    }
    EXPECT_EQ(to_string(SendMatch::Edited), "edited");
}

TEST(SendDiff, OnlyFirst400WordsCount) {
    // Outputs differ only after word 400: both word lists are the same.
    const std::string out = numbered(0, 500);
    const std::string sent = numbered(0, 400) + numbered(0, 100, "z");
    EXPECT_EQ(words(out).size(), 400u);
    EXPECT_TRUE(diff_hunks(out, sent).empty());
    EXPECT_EQ(classify(out, sent), SendMatch::Edited);
}

TEST(SendDiff, Hunks) {
    struct Case {
        const char* output;
        const char* sent;
        std::vector<SendHunk> want;
    };
    const Case cases[] = {
        {"see you at noon tomorrow", "see you at one tomorrow", {{"see you at", "noon", "one"}}},
        {"Hello there, thanks", "Hey there, thanks", {{"", "Hello", "Hey"}}},
        {"one two three four five six", "one two 3 four 5 six",
         {{"one two", "three", "3"}, {"one two four", "five", "5"}}},
        {"a b c d e f g", "a b c d e f g h", {{"d e f g", "", "h"}}},
        {"keep this and drop that", "keep this", {{"keep this", "and drop that", ""}}},
        {"", "", {}},
        {"", "new words", {{"", "", "new words"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " | " + c.sent);
        EXPECT_EQ(diff_hunks(c.output, c.sent), c.want);
    }
}

TEST(SendDiff, AtMostTwelveHunks) {
    std::string out, sent;
    for (int i = 0; i < 13; ++i) {
        out += "same" + std::to_string(i) + " old" + std::to_string(i) + " ";
        sent += "same" + std::to_string(i) + " new" + std::to_string(i) + " ";
    }
    const auto hunks = diff_hunks(out, sent);
    ASSERT_EQ(hunks.size(), 12u);
    EXPECT_EQ(hunks.back().removed, "old11");
}

TEST(SendDiff, Json) {
    EXPECT_EQ(diff_json({}), "[]");
    EXPECT_EQ(diff_json({{"see you at", "noon", "one"}, {"", "Hello", ""}}),
              R"([{"before":"see you at","removed":"noon","added":"one"},{"removed":"Hello"}])");
    EXPECT_EQ(diff_json({{"", "say \"hi\"\\\t\x01", "\u00E5\U0001F600"}}),
              "[{\"removed\":\"say \\\"hi\\\"\\\\\\t\\u0001\",\"added\":\"\u00E5\U0001F600\"}]");

    // Characters, not bytes, are counted against the limit.
    const std::string wide(740, 'x');
    const std::string emoji = [] { std::string s; for (int i = 0; i < 700; ++i) s += "\U0001F600"; return s; }();
    const auto fits = diff_json({{"", emoji, ""}, {"", emoji, ""}});
    EXPECT_EQ(fits, "[{\"removed\":\"" + emoji + "\"},{\"removed\":\"" + emoji + "\"}]");
    const auto json = diff_json({{"", wide, ""}, {"", wide, ""}, {"", "tail", ""}});
    EXPECT_EQ(json, "[{\"removed\":\"" + wide + "\"}]");
    EXPECT_EQ(diff_json({{"", std::string(1490, 'y'), ""}}), "[]");
}

TEST(SendDiff, HugeInputsStayBounded) {
    std::string out, sent;
    for (int i = 0; i < 20000; ++i) {
        out += "word" + std::to_string(i % 97) + " ";
        sent += "word" + std::to_string(i % 89) + " ";
    }
    EXPECT_LE(diff_hunks(out, sent).size(), 12u);
    EXPECT_LE(text::char_count(diff_json(diff_hunks(out, sent))), 1500u);
}

}  // namespace
}  // namespace tarnwick::send_diff
