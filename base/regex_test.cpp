#include "base/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(Regex, UnicodeClassesLookAroundAndGroups) {
    auto word = Regex::compile(R"(\b\w+\b)").value();
    std::vector<std::string> words;
    const std::string s = "Hej på dig, Åsa!";
    for (auto& m : word.find_all(s)) words.emplace_back(m.group(s));
    EXPECT_EQ(words, (std::vector<std::string>{"Hej", "på", "dig", "Åsa"}));

    auto key = Regex::compile(R"((?<=key=)(?<val>[A-Za-z0-9]+)(?!\w))").value();
    const std::string t = "x key=abc123 y";
    auto m = key.search(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(t, *key.group_index("val")), "abc123");
    EXPECT_EQ(key.replace_all(t, "[${val}:$1$$]"), "x key=[abc123:abc123$] y");
}

TEST(Regex, InvalidPatternIsAnErrorNotACrash) {
    auto r = Regex::compile("(unclosed");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("regex"));
}

TEST(Regex, EmptyMatchesAdvanceByWholeCharacters) {
    auto r = Regex::compile("x*").value();
    const std::string s = "é😀";
    auto all = r.find_all(s);
    EXPECT_EQ(all.size(), 3u);  // before é, before 😀, at the end
    EXPECT_EQ(r.replace_all(s, "-"), "-é-😀-");
}

TEST(Regex, InvalidUtf8SubjectDoesNotFail) {
    auto r = Regex::compile("b+").value();
    const std::string s = "a\xff" "bb\xc3";
    auto m = r.search(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(s), "bb");
}

TEST(Regex, CatastrophicPatternStopsAtItsLimit) {
    // Nested quantifiers on a long run without the closing character.
    RegexOptions o;
    o.match_limit = 100'000;
    auto r = Regex::compile(R"(^(\w+\s?)*$)", o).value();
    const std::string hostile = std::string(5'000, 'a') + "!";
    uint64_t before = Regex::limit_hits();
    auto res = r.try_search(hostile);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is("regex_limit"));
    EXPECT_GT(Regex::limit_hits(), before);
    EXPECT_FALSE(r.is_match(hostile));
}

// A pattern takes machine code only once it is matched, and threads that
// reach its first match at once all get the right answers.
TEST(Regex, MachineCodeComesWithTheFirstMatchWhicheverThreadsReachIt) {
    auto r = Regex::compile(R"((\d+)-(\d+))").value();
    EXPECT_EQ(r.machine_code_bytes(), 0u);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            const std::string subject = "at " + std::to_string(i) + "-" + std::to_string(i * 7) + " now";
            auto m = r.search(subject);
            got[i] = m ? std::string(m->group(subject, 2)) : "none";
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i * 7)) << i;
    EXPECT_GT(r.machine_code_bytes(), 0u);
}

}  // namespace
}  // namespace tarnwick
