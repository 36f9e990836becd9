#include "base/result.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c, "parse");
    return c - '0';
}

Result<int> sum_two(char a, char b) {
    int x = TW_TRY(with_context(parse_digit(a), "first"));
    int y = TW_TRY(with_context(parse_digit(b), "second"));
    return x + y;
}

TEST(Result, TryPropagatesWithContextChain) {
    EXPECT_EQ(sum_two('3', '4').value(), 7);
    auto bad = sum_two('3', 'x');
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is("parse"));
    EXPECT_EQ(bad.error().to_string(), "second: not a digit: x");
    bad.error().context("adding");
    EXPECT_EQ(bad.error().to_string(), "adding: second: not a digit: x");
}

}  // namespace
}  // namespace tarnwick
