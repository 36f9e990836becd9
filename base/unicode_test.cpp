#include "base/unicode.h"

#include <utility>

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
    EXPECT_EQ(trim_ws("\u3000\u00a0 hi there\t\u2009\n"), "hi there");
    EXPECT_EQ(trim_ws("\u200b x"), "\u200b x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_ws(" \u2028 "), "");
    EXPECT_EQ(trim_ws(""), "");
}

// Gecko's padding after characters outside the BMP goes; a byte-order mark
// anywhere else, and everything else, stays.
TEST(Unicode, StripAstralPadding) {
    EXPECT_EQ(strip_astral_padding("thanks \U0001F44D\uFEFF\U0001F3FD\uFEFF for it"), "thanks \U0001F44D\U0001F3FD for it");
    EXPECT_EQ(strip_astral_padding("\uFEFFa\uFEFF\u00e9\uFEFF"), "\uFEFFa\uFEFF\u00e9\uFEFF");
    EXPECT_EQ(strip_astral_padding("\U0001F600\uFEFF\uFEFF"), "\U0001F600\uFEFF");
    EXPECT_EQ(strip_astral_padding("e\u0301 \u05E9\u05DC\u05D5\u05DD"), "e\u0301 \u05E9\u05DC\u05D5\u05DD");
    EXPECT_EQ(strip_astral_padding(""), "");
}

// The first character as the user sees it, with Gecko's padding inside it.
TEST(Unicode, FirstGraphemeSize) {
    const struct {
        std::string text;
        std::string first;
    } cases[] = {
        {"thanks", "t"},
        {"e\u0301t\u00e9", "e\u0301"},
        {"\U0001F44B\U0001F3FE hi", "\U0001F44B\U0001F3FE"},
        {"\U0001F44B\uFEFF\U0001F3FE\uFEFF hi", "\U0001F44B\uFEFF\U0001F3FE\uFEFF"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"\u05E9\u05DC", "\u05E9"},
        {"\uFEFFa", "\uFEFF"},
        {"x", "x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text.substr(0, first_grapheme_size(c.text)), c.first) << c.text;
}

TEST(Unicode, StripBidiMarks) {
    EXPECT_EQ(strip_bidi_marks(" \u200fInbox\u202a - Mail\u2069\u200e "), " Inbox - Mail ");
    EXPECT_EQ(strip_bidi_marks("a\u200fb"), "ab");
    EXPECT_EQ(strip_bidi_marks("\u200e"), "");
}

TEST(Unicode, NormalizeInvisiblesDropsFormatCharactersAndUnifiesSpaces) {
    const std::pair<std::string, std::string> cases[] = {
        {"Page\u200b (InPrivate)", "Page (InPrivate)"},
        {"Microsoft\u200b Edge", "Microsoft Edge"},
        {"a\u200c\u200d\u2060\ufeff\u00ad\u200e\u202eb", "ab"},
        {"a\u00a0-\u2009b\u3000c\td", "a - b c d"},
        {"H\u00e4j \U0001F600", "H\u00e4j \U0001F600"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_invisibles(in), out) << in;
}

TEST(Unicode, CaseMapping) {
    struct Case { const char* in; const char* lower; };
    for (auto c : {Case{"HELLO Wörld", "hello wörld"}, Case{"ÅÄÖ", "åäö"}, Case{"İstanbul", "i\u0307stanbul"},
                   Case{"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"}, Case{"Σ", "σ"}, Case{"AΣ b", "aς b"},
                   Case{"1Σ", "1σ"}}) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    }
    EXPECT_EQ(to_lower_ascii("ÅB"), "Åb");
    EXPECT_TRUE(iequals_ascii("Content-LENGTH", "content-length"));
    EXPECT_FALSE(iequals_ascii("content-length", "content-lengt"));
    EXPECT_FALSE(iequals_ascii("Å", "å"));  // only ASCII letters fold
    EXPECT_FALSE(iequals_ascii("[", "{"));
    EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
    EXPECT_TRUE(is_valid_utf8("plain ✓ 😀"));
    struct Case { std::string in; std::string out; };
    for (const auto& c : {Case{"a\xff" "b", "a\uFFFDb"}, Case{"\xe2\x82", "\uFFFD"},          // truncated 3-byte
                          Case{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                        // encoded surrogate
                          Case{"\xf0\x9f\x98", "\uFFFD"}, Case{"\xc0\xaf", "\uFFFD\uFFFD"},  // overlong
                          Case{"ok\uFFFD", "ok\uFFFD"}}) {
        EXPECT_EQ(from_utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.in)));
    }
}

TEST(Unicode, Utf16CutsNeverSplitSurrogatePairs) {
    const std::string s = "a😀b";  // units: a=1, 😀=2, b=1
    EXPECT_EQ(utf16_len(s), 4u);
    EXPECT_EQ(utf16_prefix(s, 1), "a");
    EXPECT_EQ(utf16_prefix(s, 2), "a");  // half a pair is left out whole
    EXPECT_EQ(utf16_prefix(s, 3), "a😀");
    EXPECT_EQ(utf16_prefix(s, 99), s);
    EXPECT_EQ(utf16_to_byte_offset(s, 2), 1u);
    EXPECT_EQ(byte_to_utf16_offset(s, 5), 3u);
    EXPECT_EQ(byte_to_utf16_offset(s, 3), 1u);  // inside the emoji: counts from its start
    for (size_t u = 0; u <= utf16_len(s); ++u) {
        size_t b = utf16_to_byte_offset(s, u);
        EXPECT_LE(byte_to_utf16_offset(s, b), u);
        EXPECT_TRUE(is_valid_utf8(s.substr(0, b)));
    }
    EXPECT_EQ(from_utf16_lossy(to_utf16("x😀é\r\n")), "x😀é\r\n");
    EXPECT_EQ(from_utf16_lossy(std::u16string{u'a', char16_t(0xD83D)}), "a\uFFFD");
}

// A malformed byte counts as the one U+FFFD it is shown as: the count is the
// number of characters of the text's lossy decoding, and the cut that takes
// that many characters takes the whole text.
TEST(Unicode, CharCountOfMalformedTextIsThatOfWhatItIsShownAs) {
    struct Case { std::string in; size_t chars; };
    for (const auto& c : {Case{"a\xff" "b", 3}, Case{"\x80", 1}, Case{"\x80\x80z", 3},   // stray continuations
                          Case{"\xe2\x82", 1}, Case{"\xe2\x82z", 2},                      // truncated 3-byte
                          Case{"\xed\xa0\x80", 3},                                       // encoded surrogate
                          Case{"\xc0\xaf", 2}, Case{"\xf0\x9f\x98", 1},                  // overlong, truncated 4-byte
                          Case{"\xf5\x80", 2}, Case{"é😀\xff", 3}}) {
        EXPECT_EQ(char_count(c.in), c.chars) << ::testing::PrintToString(c.in);
        EXPECT_EQ(char_count(c.in), to_u32(c.in).size()) << ::testing::PrintToString(c.in);
        EXPECT_EQ(char_count(from_utf8_lossy(c.in)), c.chars) << ::testing::PrintToString(c.in);
        EXPECT_EQ(truncate_chars(c.in, c.chars), c.in);
        EXPECT_LT(truncate_chars(c.in, c.chars - 1).size(), c.in.size());
    }
}

TEST(Unicode, CodePointSafeTruncation) {
    const std::string s = "é😀z";
    EXPECT_EQ(char_count(s), 3u);
    EXPECT_EQ(truncate_chars(s, 2), "é😀");
    EXPECT_EQ(truncate_bytes(s, 4), "é");  // the emoji needs 4 more bytes
    EXPECT_EQ(truncate_bytes(s, 6), "é😀");
    EXPECT_EQ(truncate_bytes(s, 0), "");
}

}  // namespace
}  // namespace tarnwick::text
