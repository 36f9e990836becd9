#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(DebugText, TextsAreQuotedWithWhatWouldBlurTheirEdgesEscaped) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain words", R"("plain words")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C\dir)", R"("C\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
        {"Grüße", R"("Grüße")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.in), c.out) << c.in;
}

TEST(DebugText, AbsentValuesAreNoneAndPresentOnesShowTheirValue) {
    EXPECT_EQ(debug_text(std::optional<std::string>()), "none");
    EXPECT_EQ(debug_text(std::optional<std::string>("low")), R"("low")");
    EXPECT_EQ(debug_text(std::optional<int>()), "none");
    EXPECT_EQ(debug_text(std::optional<int>(-3)), "-3");
    EXPECT_EQ(debug_text(std::optional<std::size_t>(4)), "4");
    EXPECT_EQ(debug_text(std::optional<float>(0.1f)), "0.1");
    EXPECT_EQ(debug_text(2.5), "2.5");
    EXPECT_EQ(debug_rect(10, -20, 300, 40.5), "300x40.5 at 10,-20");
}

}  // namespace
}  // namespace tarnwick
