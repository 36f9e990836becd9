#include "daemon/work/text_match.h"

#include <gtest/gtest.h>

namespace tarnwick::work_text {
namespace {

using Set = std::set<std::string>;

TEST(WorkText, WithoutAddressesOnlyEqualNameSetsMatch) {
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {"Ann Lee; Bo Chan", "Bo Chan, Ann Lee", true},
        {"Ann Lee", "Ann Lee, Bo Chan", false},
        {"", "", false},
        {"Ann Lee", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(participants_match(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(WorkText, EmailSetHoldsLowerCasedTokensWithAnAt) {
    struct Case {
        std::string in;
        Set want;
    } cases[] = {
        {"no address here", {}},
        {"Write to ANN@X.COM.", {"ann@x.com."}},
        {"Ann <a@x.io>, b.c+d@y-z.io; Ann", {"a@x.io", "b.c+d@y-z.io"}},
        {"ping @Handle now", {"@handle"}},
    };
    for (const auto& c : cases) EXPECT_EQ(email_set(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::work_text
