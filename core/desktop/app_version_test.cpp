#include "core/desktop/app_version.h"

#include <gtest/gtest.h>

namespace tarnwick::app_version {
namespace {

TEST(AppVersion, UnseenReleases) {
    for (const char* r : {"0.1.63", "0.1.69"}) EXPECT_TRUE(is_unseen_release(r, "0.1.60")) << r;
    for (const char* r : {"0.1.60", "0.1.59", "0.1.71"}) EXPECT_FALSE(is_unseen_release(r, "0.1.60")) << r;
    EXPECT_FALSE(is_unseen_release("0.1.69", "0.1.69"));
    EXPECT_TRUE(is_unseen_release("0.1.69-beta.1", "0.1.68"));
    for (const char* bad : {"", "0.1", "v0.1.60", " 0.1.60", "0.01.60"}) EXPECT_FALSE(is_unseen_release("0.1.63", bad)) << bad;
    EXPECT_FALSE(is_unseen_release("nope", "0.1.60"));
    EXPECT_TRUE(is_unseen_release("0.1.10", "0.1.9"));
    EXPECT_LT(compare(*parse("1.0.0-alpha"), *parse("1.0.0-alpha.1")), 0);
    EXPECT_LT(compare(*parse("1.0.0-alpha.1"), *parse("1.0.0-alpha.beta")), 0);
    EXPECT_LT(compare(*parse("1.0.0-beta.2"), *parse("1.0.0-beta.11")), 0);
    EXPECT_LT(compare(*parse("1.0.0-rc.1"), *parse("1.0.0")), 0);
}

}  // namespace
}  // namespace tarnwick::app_version
