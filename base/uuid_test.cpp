#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarnwick {
namespace {

// Both makers give the hyphenated lower-case form with the version and
// variant bits set, and a fresh id each time.
TEST(Uuid, VersionFourInItsHyphenatedLowerCaseFormAndFreshEachTime) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto a = new_uuid_v4();
        ASSERT_TRUE(a) << a.error().message();
        const std::string b = random_uuid_v4();
        EXPECT_TRUE(std::regex_match(*a, form)) << *a;
        EXPECT_TRUE(std::regex_match(b, form)) << b;
        seen.insert(*a);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tarnwick
