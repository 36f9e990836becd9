#include "core/desktop/withheld.h"

#include <gtest/gtest.h>

namespace tarnwick::withheld {
namespace {

TEST(WithheldInstructions, MarkerTextAndReader) {
    EXPECT_EQ(withheld_instructions_marker(""),
              "[tarnwick instructions withheld sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
              "chars=0]");
    const auto m = withheld_instructions_marker("äöü");
    EXPECT_TRUE(m.ends_with(" chars=3]"));
    EXPECT_NE(withheld_instructions_marker("a"), withheld_instructions_marker("a "));
    auto fp = withheld_marker_fingerprint(m);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 71u);
    EXPECT_EQ(*fp, instructions_fingerprint("äöü"));
    EXPECT_FALSE(withheld_marker_fingerprint("[tarnwick instructions withheld sha256:abc"));  // no space after
    EXPECT_FALSE(withheld_marker_fingerprint("[tarnwick instructions withheld md5:abcdef x"));
    EXPECT_FALSE(withheld_marker_fingerprint("plain text"));
    // Records kept from before the fingerprint carried the whole digest hold
    // 16 digits: the reader takes that marker too, so such a record is not
    // withheld again when a bug report carries it.
    EXPECT_EQ(withheld_marker_fingerprint("[tarnwick instructions withheld sha256:9f86d081884c7d65 chars=4]"),
              std::optional<std::string>("sha256:9f86d081884c7d65"));
    // A marker of a marker is a new marker; callers skip markers themselves.
    EXPECT_NE(withheld_instructions_marker(m), m);
}

}  // namespace
}  // namespace tarnwick::withheld
