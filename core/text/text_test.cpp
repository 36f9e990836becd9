#include "core/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

std::string words(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "word" + std::to_string(i) + " ";
    return s;
}

TEST(WordSet, Cases) {
    struct Case {
        const char* text;
        WordSet want;
    };
    const Case cases[] = {
        {"The Project, the PROJECT and project-x", {"project"}},
        {"Résumé 2024", {"résumé", "2024"}},
        {"don't be so ab", {"don"}},  // the apostrophe splits; "t" is too short
        {"Och det var inte så att vi kunde", {}},  // stop words, and "så" is too short
        {"It's ok, yes, about that!", {}},
        {"Привет МИР мир", {"привет", "мир"}},
        {"दुनिया", {"दुनिया"}},  // vowel signs are alphabetic: one word
        {"東京タワー", {"東京タワー"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(word_set(c.text), c.want) << c.text;
    EXPECT_EQ(stop_words().size(), 173u);
}

TEST(Jaccard, Cases) {
    EXPECT_DOUBLE_EQ(jaccard({"alpha", "beta"}, {"beta", "gamma"}), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(jaccard({"alpha"}, {"alpha"}), 1.0);
    EXPECT_EQ(jaccard(word_set("... ok"), word_set("ok ...")), 0.0);
    EXPECT_EQ(jaccard({}, {"x"}), 0.0);
}

TEST(Shingles, SetsAndOverlap) {
    EXPECT_EQ(shingle_set("Hello, World!"), (ShingleSet{"hello world"}));
    EXPECT_EQ(shingle_set("a b c d"), (ShingleSet{"a b c", "b c d"}));
    EXPECT_EQ(shingle_set("Solo"), (ShingleSet{"solo"}));
    EXPECT_EQ(shingle_set("a b a b a"), (ShingleSet{"a b a", "b a b"}));
    EXPECT_TRUE(shingle_set("?! — …").empty());
    const auto s = shingle_set("one two three four five");
    EXPECT_EQ(shared_count(s, s), 3u);
    EXPECT_EQ(shingle_overlap(s, shingle_set("two three four")), 1u);
    EXPECT_DOUBLE_EQ(set_similarity("!!!", "anything at all"), 1.0);
    EXPECT_DOUBLE_EQ(set_similarity("a b c d", "b c d e"), 0.5);
}

TEST(MessagesMatch, Cases) {
    const std::string nineteen = words(0, 19);
    std::string nineteen_other = words(0, 18) + "different";
    const std::string forty = words(0, 40);
    struct Case {
        std::string a, b;
        bool want;
    };
    const Case cases[] = {
        {"", "", false},
        {"Hi!", "Hi", true},
        {"Thanks!", "thanks", false},
        {nineteen, nineteen_other, false},
        {"It\u2019s " + words(0, 18), "It's " + words(0, 18), true},
        {forty, forty + words(100, 105), true},   // 1.0 and 38/43
        {forty, forty + words(100, 110), false},  // 38/48 is below 0.85
        {forty + words(100, 105), forty, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.substr(0, 30) + " | " + c.b.substr(0, 30));
        EXPECT_EQ(messages_match(c.a, c.b), c.want);
    }
}

TEST(MessagesMatch, HugeMessagesComplete) {
    const std::string big = words(0, 10000);
    EXPECT_TRUE(messages_match(big, big + " tail"));
    EXPECT_FALSE(messages_match(big, words(5000, 15000)));
}

TEST(MessageMatcher, ShinglesHoldTheSameMembersAsTheShingleSet) {
    const std::string texts[] = {"",           "?! — …",   "Solo",          "Hello, World!", "a b a b a",
                                 "a b c d",    "ΣΑΣ ΟΔΟΣ and İstanbul’s ΣΟΦΙΑ", "東京タワー 2024 Résumé, résumé RÉSUMÉ",
                                 words(0, 300)};
    for (const auto& t : texts) {
        const MessageMatcher::Shingles views(t);
        ShingleSet got;
        for (auto v : views.set) got.insert(std::string(v));
        EXPECT_EQ(got, shingle_set(t)) << t;
    }
}

// The matcher turns most texts down early; its answer must still be the
// plain comparison's, both ways round.
TEST(MessageMatcher, AgreesWithMessagesMatch) {
    const std::string forty = words(0, 40);
    const std::string repeated = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "again and again ";
        return s;
    }();
    const std::vector<std::string> texts = {
        "",
        "Hi!",
        "Hi",
        "Thanks!",
        "thanks",
        words(0, 19),
        words(0, 18) + "different",
        "It\u2019s " + words(0, 18),
        "It's " + words(0, 18),
        forty,
        forty + words(100, 105),
        forty + words(100, 110),
        words(0, 34),  // 32 shingles against forty's 38: just below the containment
        words(0, 35),  // 33 of 38: just above
        words(3, 40),
        forty + "!!! ...",
        "FORTY " + forty,
        repeated,
        repeated + "and again",
        // white space of every kind, and a last "word" the normalising drops
        "word0\tword1\n\nword2\u00A0word3\u2003 " + words(4, 20),
        words(0, 19) + " .",
        words(0, 19) + " ! word19",
        words(0, 2000),
        words(0, 2000) + words(5000, 5100),
        words(100, 2100),
    };
    for (const auto& a : texts) {
        const MessageMatcher m(a);
        for (const auto& b : texts) {
            SCOPED_TRACE(a.substr(0, 30) + " | " + b.substr(0, 30));
            EXPECT_EQ(m.matches(b), messages_match(a, b));
        }
    }
}

}  // namespace
}  // namespace tarnwick::text
