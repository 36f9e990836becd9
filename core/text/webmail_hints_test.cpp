#include "core/text/send_diff_read.h"
#include "core/text/webmail_hints.h"

#include <gtest/gtest.h>

namespace tarnwick::webmail {
namespace {

TEST(MailText, QuotedMailPlaceholdersAndHunks) {
    using webmail::contains_quoted_mail;
    EXPECT_TRUE(contains_quoted_mail("Ada <ada@example.com>"));
    EXPECT_TRUE(contains_quoted_mail("Ada <mailto:ada@example.com>"));
    for (const char* no : {"<ada@example>", "<@example.com>", "<ada@.example.com>", "<ada@example.com.>", "<ada @x.io>",
                           "plain words"})
        EXPECT_FALSE(contains_quoted_mail(no)) << no;
    EXPECT_TRUE(contains_quoted_mail("On Monday Ada WROTE:"));
    EXPECT_TRUE(contains_quoted_mail("SUBJECT: plans"));
    EXPECT_TRUE(contains_quoted_mail("Show trimmed content"));

    using webmail::looks_like_placeholder_hint;
    EXPECT_TRUE(looks_like_placeholder_hint("  Press / to search your mail  "));
    EXPECT_FALSE(looks_like_placeholder_hint("Press / to search your mail."));
    EXPECT_FALSE(looks_like_placeholder_hint("Press / search"));
    EXPECT_FALSE(looks_like_placeholder_hint("Press /x to search mail"));
    EXPECT_FALSE(looks_like_placeholder_hint("Press / to search\nyour mail"));
    EXPECT_FALSE(looks_like_placeholder_hint("Press / " + std::string(60, 'a')));

    using send_diff::parse_hunks;
    for (const char* empty : {"", "null", "{}", "[1]", "[]", R"([{"added":"a","added":"b"}])", "[] x"})
        EXPECT_TRUE(parse_hunks(empty).empty()) << empty;
    EXPECT_EQ(parse_hunks(R"( [{"added":"hi","x":1}, ["a","b","c"]] )"),
              (std::vector<send_diff::SendHunk>{{"", "", "hi"}, {"a", "b", "c"}}));
}

}  // namespace
}  // namespace tarnwick::webmail
