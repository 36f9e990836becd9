#include "core/text/webmail.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace tarnwick::webmail {
namespace {

TEST(HasQuotedReply, Cases) {
    struct Case {
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {"Jane Doe <jane@example.com>", true},
        {"<mailto:jane@example.com>", true},
        {"<MAILTO:jane@example.com>", true},
        {"<jane@localhost>", false},
        {"<jane@.example.com>", false},
        {"<jane@ex@ample.com>", false},
        {"<jane@example.com.>", false},
        {"<@example.com>", false},
        {"<mailto:@example.com>", false},
        {"<jane doe@example.com>", false},
        {"<>", false},
        {"<" + std::string(310, 'a') + "@example.com>", false},
        {"<" + std::string(300, 'a') + "@example.com>", true},
        {"<b> x <jane@example.com>", true},
        {"a < b <jane@example.com>", true},  // a later "<" restarts the candidate
        {"On Monday, Jane SCHRIEB:", true},
        {"---------- Forwarded Message ----------", true},
        {"Den 3 mars skrev Per:", true},
        {"Во вторник Иван НАПИСАЛ:", true},
        {"Plain text with <b>tags</b> and no quote", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(has_quoted_reply(c.text), c.want);
    }
    EXPECT_TRUE(has_at_sign("a@b"));
    EXPECT_FALSE(has_at_sign("ab"));
}

TEST(HasQuotedReply, HugeInputCompletes) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "<a@b ";
    EXPECT_FALSE(has_quoted_reply(big));
    EXPECT_TRUE(has_quoted_reply(big + "> wrote:"));
}

TEST(GenericWebmailTitle, Cases) {
    struct Case {
        const char* title;
        bool want;
    };
    const Case cases[] = {
        {"Inbox - jane@example.com - Mail", true},
        {"Inbox - jane@example.com - Outlook", false},
        {"Inbox - jane@yahoo.com - Mail", false},
        {"Inbox-jane@example.com-Mail", false},
        {"Inbox - Drafts - Mail", false},
        {"Inbox | jane@example.com \u2014 Company Mail", true},
        {"Inbox - jane@example.com - Gmail", false},
        {"Inkorg \u00B7 jane@example.se \u2013 E-post", true},
        {"jane@example.com\u00A0-\u00A0Posteingang", true},
        {"Mail", false},
        {" - jane@example.com - ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(is_generic_webmail_title(c.title), c.want);
    }
}

TEST(MapUtf16Offset, Cases) {
    struct Case {
        std::string source;
        std::size_t offset;
        std::string target;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"Hello  world", 5, "Hello world", 5},
        {"Hello  world", 6, "Hello world", 6},
        {"Hello  world", 7, "Hello world", std::nullopt},
        {"Hello  world again", 12, "Hello world again", 11},
        {"Hello world", 11, "Hello\u00A0world", 11},
        {"H\u200Bello", 3, "Hello", 2},
        {"Hello", 2, "H\u200Bello", 3},
        {"😀 hi", 1, "😀 hi", std::nullopt},
        {"😀 hi", 2, "😀 hi", 2},
        {"😀 hi", 4, "😀\r\nhi", 5},
        {"a😀b", 3, "a 😀 b", 4},
        {"a😀b", 4, "a 😀 b", 6},
        {"abc", 4, "abc", std::nullopt},
        {"abc", 0, "", 0},
        {"Helo", 4, "Hello", std::nullopt},
        {"e\u0301t\u00E9", 3, "e\u0301t\u00E9", 3},
        {"line\r\nnext", 7, "line\nnext", 6},
        // Right after a line break the trailing blanks must agree, CRLF and LF alike.
        {"line\r\nnext", 6, "line\nnext", 5},
        {"line\nnext", 5, "line\r\nnext", 6},
        {"a\r\n\r\nb", 5, "a\n\nb", 3},
        {"a\n \nb", 4, "a\n\nb", std::nullopt},
        {"line\r\nnext", 6, "line\r\nnext", 6},
        {"Dear Jane,\n\n", 12, "Dear Jane,\n\n", 12},
        {"Dear Jane, \n", 12, "Dear Jane,\n", std::nullopt},
        {"x", 1, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " @" + std::to_string(c.offset));
        EXPECT_EQ(map_utf16_offset(c.source, c.offset, c.target), c.want);
    }
}

TEST(MapUtf16Offset, RoundTripsOnIdenticalText) {
    const std::string s = "Hi 😀 e\u0301\r\n\u200B👩‍💻 done";
    const std::size_t n = text::utf16_len(s);
    for (std::size_t k = 0; k <= n; ++k) {
        const auto got = map_utf16_offset(s, k, s);
        // Offsets inside a surrogate pair have no place; every other maps to itself.
        const std::size_t byte = text::utf16_to_byte_offset(s, k);
        if (text::byte_to_utf16_offset(s, byte) != k) {
            EXPECT_FALSE(got.has_value()) << k;
        } else if (got) {
            EXPECT_LE(*got, k) << k;  // zero-width characters just before may be left out
            EXPECT_EQ(map_utf16_offset(s, *got, s), got) << k;
        } else {
            ADD_FAILURE() << "no mapping for " << k;
        }
    }
}

TEST(NextVisibleChar, SkipsBlanksAndZeroWidth) {
    const std::string s = " \u200B\u00A0x\u2060 y";
    std::size_t pos = 0;
    EXPECT_EQ(next_visible_char(s, pos), U'x');
    EXPECT_EQ(next_visible_char(s, pos), U'y');
    EXPECT_EQ(next_visible_char(s, pos), std::nullopt);
    EXPECT_EQ(match_prefix_ignoring_invisibles("", "abc"), 0u);
    EXPECT_EQ(match_prefix_ignoring_invisibles("ab\u200B", "ab\u200Bc"), 2u);
}

}  // namespace
}  // namespace tarnwick::webmail
