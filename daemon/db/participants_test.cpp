#include "daemon/db/participants.h"

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

TEST(Participants, TheUserIsFoundByAddressOrByANameLongerThanTwoBytes) {
    const identity::UserIdentity me{{"ann example", "ae"}, {"ann@example.com"}};
    EXPECT_TRUE(is_self(me, "Ann Example <other@x.org>"));
    EXPECT_FALSE(is_self(me, "mae@other.org"));  // a two-letter name never counts
    EXPECT_TRUE(is_self(me, "ANN@EXAMPLE.COM"));
    EXPECT_FALSE(is_self(identity::UserIdentity{}, "anyone"));

    EXPECT_TRUE(all_self(me, ""));
    EXPECT_TRUE(all_self(me, " , "));
    EXPECT_TRUE(all_self(me, " ann@example.com "));
    EXPECT_TRUE(all_self(me, "Ann Example, ANN@example.com"));
    EXPECT_FALSE(all_self(me, "ann@example.com, bob@x.org"));
    EXPECT_FALSE(all_self(me, "Ae"));

    // `others` tests and returns only the part before "<", as written.
    EXPECT_EQ(others(me, "Ann Example <ann@example.com>, , Bob Smith <bob@x.org>, Carol"),
              (std::vector<std::string>{"Bob Smith", "Carol"}));
    EXPECT_EQ(others(me, "Bob <ann@example.com>"), (std::vector<std::string>{"Bob"}));
    EXPECT_TRUE(others(me, "").empty());
}

}  // namespace
}  // namespace tarnwick::db
