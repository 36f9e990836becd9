#include "core/text/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/regex.h"

namespace tarnwick::body {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, Cases) {
    EXPECT_EQ(split_lines_owned("a\r\n\r\n  b  \uFFFCc"), (Lines{"a", "b", "c"}));
    EXPECT_EQ(split_lines_owned(" \u200B\t\uFEFF\n\u3000"), Lines{});
    EXPECT_EQ(split_lines_owned("wo\u200Brd\u200D"), Lines{"word"});
    EXPECT_EQ(split_lines_owned(""), Lines{});
    EXPECT_EQ(split_lines_owned("one\rtwo😀\n"), (Lines{"one", "two😀"}));
}

TEST(LineKeys, NormalizeAndFold) {
    EXPECT_EQ(normalize_line_key(" Två\t\u00A0\u00A0\u2028Words "), "Två Words");
    EXPECT_EQ(fold_digit_runs("release 2.10.3"), "release 0.0.0");
    EXPECT_EQ(fold_digit_runs("Room 0001"), "Room 0");
    EXPECT_EQ(fold_digit_runs("Updated 12:05 on 3/11"), "Updated 0:0 on 0/0");
    EXPECT_EQ(fold_digit_runs("１２ ٣ no digits"), "１２ ٣ no digits");
}

TEST(Patterns, HeadersDatesAndTimes) {
    struct Case {
        const Regex& re;
        const char* line;
        const char* name;  // expected "name" group, "" for no match
    };
    const Case cases[] = {
        {slack_header_pattern(), "Jane Doe  10:42 AM", "Jane Doe"},
        {slack_header_pattern(), "Åsa Berg\u202F9:05\u00A0PM", "Åsa Berg"},
        {slack_header_pattern(), "Jane Doe 10:42", ""},
        {imessage_header_pattern(), "Jane Doe, See you soon, ok?, 9:41", "Jane Doe"},
        {imessage_header_pattern(), "Your iMessage, hi, 12:01", "Your iMessage"},
        {discord_header_pattern(), "janedoe03/11/2026, 10:42 hello", "janedoe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto m = c.re.search(c.line);
        if (*c.name == '\0') {
            EXPECT_FALSE(m.has_value());
        } else {
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->group(c.line, *c.re.group_index("name")), c.name);
        }
    }
    for (const char* hit : {"Mon", "see you Yesterday", "Dec 3", "på MÅNDAG", "idag", "9:05", "at ٣:45"})
        EXPECT_TRUE(date_pattern().is_match(hit) || time_pattern().is_match(hit)) << hit;
    for (const char* miss : {"mon", "Monster", "today", "12345:67x", "idagen"})
        EXPECT_FALSE(date_pattern().is_match(miss) || time_pattern().is_match(miss)) << miss;
}

TEST(Patterns, LinearOnHostileInput) {
    const std::string caps(100'000, 'A');
    const std::string digits(100'000, '1');
    std::string commas;
    for (int i = 0; i < 25'000; ++i) commas += "A, 1";
    const auto before = Regex::limit_hits();
    for (const Regex* re : {&slack_header_pattern(), &imessage_header_pattern(),
                            &discord_header_pattern(), &date_pattern(), &time_pattern()}) {
        EXPECT_FALSE(re->is_match(caps));
        EXPECT_FALSE(re->is_match(digits));
        EXPECT_FALSE(re->is_match(commas));
    }
    EXPECT_EQ(Regex::limit_hits(), before);
}

BodyDictionary dict_with(std::initializer_list<std::pair<const char*, double>> boiler) {
    BodyDictionary d;
    for (const auto& [k, v] : boiler) d.boiler.emplace(k, v);
    return d;
}

TEST(IsBoilerplateLine, Steps) {
    auto d = dict_with({{"Inbox", 0.9},
                        {"Inbox (0)", 0.9},
                        {"Reply all to thread", 0.59},
                        {"Reply to thread", 0.59},
                        {"Mark all as read", 0.6},
                        {"Jane Doe", 0.9},
                        {"Updated 0:0", 0.9},
                        {"Mon", 0.9},
                        {"mon", 0.9},
                        {std::string(201, 'x').c_str(), 1.0}});
    d.exact.insert("Inbox (12)");
    d.protect.insert("jane doe");
    struct Case {
        std::string line;
        bool want;
    };
    const Case cases[] = {
        {"  Inbox ", true},
        {"Inbox\u00A0(12)", true},
        {"Inbox (13)", false},
        {"Updated 10:42", false},
        {"Mon", false},
        {"mon", true},
        {"JANE DOE", false},
        {"Jane Doe", false},
        {"Reply all to thread", false},
        {"Reply to thread", true},
        {"Mark all as read", true},
        {std::string(201, 'x'), false},
        {"Something else", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 30));
        EXPECT_EQ(d.is_boilerplate_line(c.line), c.want);
    }
    EXPECT_FALSE(BodyDictionary{}.is_boilerplate_line("Inbox"));
}

std::vector<Sample> contexts(int n, const std::string& common, int with_common) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) {
        std::string text = "Unique line " + std::string(1, static_cast<char>('a' + i)) + "\n";
        if (i < with_common) text += common + "\n" + common + "\n";  // repeats count once
        out.push_back({"Chat " + std::string(1, static_cast<char>('A' + i)), text});
    }
    return out;
}

TEST(FitDictionary, Thresholds) {
    EXPECT_EQ(fit_dictionary({}).n_contexts, 0u);

    auto eight = contexts(8, "Compose", 4);
    auto d = fit_dictionary(eight);
    EXPECT_EQ(d.n_contexts, 8u);
    ASSERT_TRUE(d.boiler.contains("Compose"));
    EXPECT_DOUBLE_EQ(d.boiler.at("Compose"), 0.5);
    EXPECT_FALSE(fit_dictionary(contexts(8, "Compose", 3)).boiler.contains("Compose"));

    EXPECT_FALSE(fit_dictionary(contexts(9, "Compose", 4)).boiler.contains("Compose"));
    EXPECT_TRUE(fit_dictionary(contexts(9, "Compose", 5)).boiler.contains("Compose"));

    auto seven = contexts(7, "Compose", 7);
    seven[0].text += "Jane Doe  10:42 AM\n";
    const auto d7 = fit_dictionary(seven);
    EXPECT_TRUE(d7.boiler.empty());
    EXPECT_TRUE(d7.exact.empty());
    EXPECT_TRUE(d7.protect.contains("jane doe"));
}

TEST(FitDictionary, ContextsAndExactKeys) {
    std::vector<Sample> same_title(20, Sample{"Slack | general", "Compose\n"});
    EXPECT_EQ(fit_dictionary(same_title).n_contexts, 1u);
    EXPECT_TRUE(fit_dictionary(same_title).boiler.empty());

    // Titles differing in digits or case share a context; a different first
    // recipient makes another.
    const std::vector<Sample> s = {
        {"Inbox (3) - Mail", "Conversation with Jane Doe"},
        {"INBOX (12) - mail", "Conversation with jane doe"},
        {"Inbox (3) - Mail", "Conversation with Sam Smith"},
        {"Inbox (3) - Mail", "Conversation with Sam Smith"},
    };
    EXPECT_EQ(fit_dictionary(s).n_contexts, 2u);

    std::vector<Sample> counted;
    for (int i = 0; i < 8; ++i) {
        counted.push_back({"Page " + std::string(1, static_cast<char>('a' + i)),
                           "Unread " + std::to_string(i) + "\nVersion 2.1\n"});
    }
    const auto d = fit_dictionary(counted);
    EXPECT_TRUE(d.boiler.contains("Unread 0"));
    EXPECT_FALSE(d.exact.contains("Unread 1"));
    EXPECT_TRUE(d.exact.contains("Version 2.1"));
    EXPECT_FALSE(d.is_boilerplate_line("Unread 5"));
    EXPECT_TRUE(d.is_boilerplate_line("Version 2.1"));
}

TEST(FitDictionary, SenderNames) {
    std::vector<Sample> s;
    const char* lines[] = {
        "Jane Doe  10:42 AM",                  // protected
        "see Sam Smith  10:42 AM",             // match not at line start: nothing
        "Your iMessage, hi there, 10:01",      // never protected
        "Per Ek, See you, 9:41",               // iMessage header
        "kari03/11/2026, 10:42 hi",            // Discord header
        "X  1:00 PM",                          // one character: not protected
    };
    for (const char* line : lines) s.push_back({"t", line});
    const auto d = fit_dictionary(s);
    EXPECT_EQ(d.protect, (std::unordered_set<std::string>{"jane doe", "per ek", "kari"}));
}

}  // namespace
}  // namespace tarnwick::body
