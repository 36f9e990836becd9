#include "core/text/match_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::text {
namespace {

using Set = std::set<std::string>;

TEST(MatchText, FoldingKeepsLowerCasedWordsSeparatedBySingleSpaces) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" -- !! ", ""},
        {"  RE: Budget--Review!!", "re budget review"},
        {"ÅSA Öberg", "åsa öberg"},
        {"plan\xE2\x80\x93review", "plan review"},  // en dash
        {"Q3 budget (v2)", "q3 budget v2"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_match_text(c.in), c.want) << c.in;
}

TEST(MatchText, LooseEqualityNeedsLengthBeforeContainmentCounts) {
    const std::string s23(23, 'a'), s24(24, 'a');
    const std::string s39 = std::string(39, 'b'), s40 = std::string(40, 'b');
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {s23, s23, false},
        {s24, s24, true},
        {s24 + "!!", "  " + s24, true},  // equal once folded
        {s39, s39 + " " + std::string(20, 'c'), false},
        {s40, s40 + " " + std::string(19, 'c'), true},
        {std::string(40, 'x'), std::string(60, 'y'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(texts_loosely_equal(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(MatchText, ParticipantsAreNamesWithoutAddressesOrCompanies) {
    EXPECT_EQ(participant_set("Ann Lee <ann@x.com>, , Bo Chan (Acme); ann lee"), (Set{"ann lee", "bo chan"}));
    EXPECT_EQ(participant_set(" ;, "), Set{});
}

TEST(MatchText, SourceAddressesAreHostAndPathWithALongFragmentKept) {
    struct Case {
        const char* url;
        std::optional<std::string> want;
    } cases[] = {
        {" https://Mail.Example.com:443/mail/u/0/?tab=rm#inbox/FMfcgzQXJGmw ", "mail.example.com/mail/u/0/#FMfcgzQXJGmw"},
        {"https://user@host.example", "host.example/"},
        {"https://host.example/a#short", std::nullopt},      // a fragment kept must be long and alphanumeric
        {"https://host.example/a#inbox/FMfcgzQX-JGmw", std::nullopt},
        {"file:///home/ann/notes.txt", "file:///home/ann/notes.txt"},
        {"mailto:ann@example.com", std::nullopt},            // no authority
        {"1https://host.example/a", std::nullopt},           // a scheme starts with a letter
        {"https:///path", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_source_url(c.url), c.want) << c.url;
}

TEST(MatchText, SamePeopleNeedEqualSetsOrTheSameAddress) {
    const char* thread = "https://mail.example.com/mail/u/0/#inbox/FMfcgzQXJGmw";
    const char* other_view = "https://mail.example.com/mail/u/0/?x=1#sent/FMfcgzQXJGmw";
    EXPECT_TRUE(participants_match("Ann Lee, Bo", "bo; ann lee", "", ""));
    EXPECT_FALSE(participants_match("Ann Lee, Bo", "Ann Lee", "", ""));
    EXPECT_TRUE(participants_match("Ann Lee, Bo", "Ann Lee", thread, other_view));  // one inside the other
    EXPECT_TRUE(participants_match("", "Ann Lee", thread, other_view));             // no people: the address
    EXPECT_FALSE(participants_match("", "", "", ""));
    EXPECT_FALSE(participants_match("Ann", "Cy", thread, thread));
}

// The conversation key: every view of one mail conversation gives the same
// key, the bare inbox and folder pages give none.
TEST(MatchText, SourceUrlKeyNamesOneConversation) {
    const struct {
        const char* url;
        std::optional<std::string> want;
    } cases[] = {
        {"https://mail.example.com/mail/u/0/#inbox", std::nullopt},  // a five-letter folder name
        {"https://mail.example.com/mail/u/0/#inbox/FMfcgzQXJGmwAbCd", "mail.example.com/mail/u/0/#FMfcgzQXJGmwAbCd"},
        {"https://Mail.Example.com:8443/mail/u/0/?x=1#sent/FMfcgzQXJGmwAbCd",
         "mail.example.com/mail/u/0/#FMfcgzQXJGmwAbCd"},
        {"https://reader.example/owa/inbox", std::nullopt},  // an inbox page
        {"https://reader.example/owa/id/AAMkAGI2", "reader.example/owa/id/AAMkAGI2"},
        {"https://host.example/", std::nullopt},  // fewer than two path segments
        {"https://host.example/one", std::nullopt},
        {"file:///home/ann/notes.txt", "file:///home/ann/notes.txt"},
        {"mail.example.com/mail/u/0/thread", std::nullopt},  // no scheme
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(source_url_key(c.url), c.want) << c.url;
}

TEST(MatchText, PeopleMatchInTheSameConversationNotOnTheSameSite) {
    const char* thread = "https://mail.example.com/mail/u/0/#inbox/FMfcgzQXJGmwAbCd";
    const char* view = "https://mail.example.com/mail/u/0/#sent/FMfcgzQXJGmwAbCd";
    EXPECT_FALSE(participants_match("Ann Lee", "Ann Lee, Bo", "", ""));
    EXPECT_TRUE(participants_match("Ann Lee", "Ann Lee, Bo", thread, view));
    EXPECT_TRUE(participants_match("", "", thread, view));
    // The same site's start page or inbox is not one conversation.
    EXPECT_FALSE(participants_match("", "", "https://host.example/", "https://host.example/"));
    EXPECT_FALSE(participants_match("Ann Lee", "Ann Lee, Bo", "https://reader.example/owa/inbox",
                                    "https://reader.example/owa/inbox"));
}

}  // namespace
}  // namespace tarnwick::text
