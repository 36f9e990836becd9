#include "core/text/excerpt.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(Excerpt, TruncateCountsCharacters) {
    struct Case {
        const char* text;
        std::size_t limit;
        const char* want;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\u2026"},
        {"abc", 0, "\u2026"},
        {"", 0, ""},
        {"åäö!", 3, "åäö\u2026"},
        {"\U0001F600x", 1, "\U0001F600\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate_chars_with_ellipsis(c.text, c.limit), c.want);
    }
}

TEST(Excerpt, PicksFirstFourNonBlankExamples) {
    std::vector<ExampleEntry> e{{"a", "one", ""}, {"b", "  ", ""}, {"c", "three", ""},
                                {"d", "\n", ""},  {"e", "five", ""}, {"f", "six", ""}, {"g", "seven", ""}};
    const auto picked = pick_user_examples(e);
    ASSERT_EQ(picked.size(), 4u);
    EXPECT_EQ(picked[0], &e[0]);
    EXPECT_EQ(picked[1], &e[2]);
    EXPECT_EQ(picked[2], &e[4]);
    EXPECT_EQ(picked[3], &e[5]);
    EXPECT_TRUE(pick_user_examples({}).empty());
}

}  // namespace
}  // namespace tarnwick::text
