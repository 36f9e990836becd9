#include "core/text/match_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::text
