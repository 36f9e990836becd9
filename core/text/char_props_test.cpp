#include "core/text/char_props.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(CharProps, PropertiesOfSampleCharacters) {
    struct Case {
        char32_t cp;
        bool ws, alpha, num, upper;
    };
    const Case cases[] = {
        {U'a', false, true, false, false},
        {U'Å', false, true, false, true},
        {U'ß', false, true, false, false},
        {U'5', false, false, true, false},
        {U'٣', false, false, true, false},     // Arabic-Indic digit (Nd)
        {U'Ⅻ', false, true, true, true},      // Roman numeral (Nl, Uppercase)
        {U'½', false, false, true, false},     // No
        {0x093F, false, true, false, false},  // Devanagari vowel sign: Other_Alphabetic
        {0x0301, false, false, false, false}, // combining acute: not alphabetic
        {U'界', false, true, false, false},
        {0x00A0, true, false, false, false},
        {0x202F, true, false, false, false},
        {0x3000, true, false, false, false},
        {0x200B, false, false, false, false}, // zero-width space is not White_Space
        {0x1F600, false, false, false, false},
        {U'\'', false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(is_white_space(c.cp), c.ws);  // the shared helper, checked against the same table
        EXPECT_EQ(is_alphabetic(c.cp), c.alpha);
        EXPECT_EQ(is_numeric(c.cp), c.num);
        EXPECT_EQ(is_uppercase(c.cp), c.upper);
    }
}

TEST(CharProps, AppendLowerIsPerCharacter) {
    std::string out;
    for (char32_t c : {U'Å', U'İ', U'Σ', U'Q', U'😀'}) append_lower(out, c);
    EXPECT_EQ(out, "åi\xCC\x87σq😀");
}

TEST(CharProps, SplitOnWhiteSpace) {
    const auto parts = split_ws("\u202Fa\u00A0 b\u2003c ");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[2], "c");
    EXPECT_EQ(collapse_ws("\u202Fa\u00A0 b\u2003c "), "a b c");
    EXPECT_TRUE(has_white_space("a\u3000b"));
    EXPECT_FALSE(has_white_space("a\u200Bb"));
}

TEST(CharProps, AlphanumericRuns) {
    struct Case {
        const char* text;
        std::vector<std::string_view> runs;
        std::vector<std::string> lower;
    };
    const Case cases[] = {
        {"", {}, {}},
        {" -- ", {}, {}},
        {"Ship v2.0 NOW", {"Ship", "v2", "0", "NOW"}, {"ship", "v2", "0", "now"}},
        // Digits of other scripts and letters with combining marks stay in
        // one run only where they are alphanumeric themselves.
        {"x٣½y", {"x٣½y"}, {"x٣½y"}},
        {"été", {"e", "té"}, {"e", "té"}},
        // Lower-casing is per character: a final capital sigma stays σ.
        {"ΟΔΟΣ İz", {"ΟΔΟΣ", "İz"}, {"οδοσ", "i\xCC\x87z"}},
        {"end​word", {"end", "word"}, {"end", "word"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(alnum_runs(c.text), c.runs);
        EXPECT_EQ(lower_alnum_runs(c.text), c.lower);
    }
}

}  // namespace
}  // namespace tarnwick::text
