#include "core/settings/managed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::managed {
namespace {

TEST(ManagedPolicy, ReadAtMostOncePerMinute) {
    testing::TempDir tmp;
    auto path = tmp.path() / "policy.toml";
    ManualClock clock;
    PolicyCache cache(path, clock);

    auto first = cache.current();
    EXPECT_TRUE(first->empty());  // no file: the empty policy
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(cache.current(), first);
    EXPECT_EQ(cache.reads(), 1);

    ASSERT_TRUE(write_file_atomic(path, "auto_update = false\n[[capture_exclusions]]\nkind = \"domain\"\n"
                                        "pattern = \"intranet.example\"\n"));
    clock.advance(std::chrono::seconds(49));
    EXPECT_TRUE(cache.current()->empty());  // still cached
    clock.advance(std::chrono::seconds(1));
    auto second = cache.current();
    EXPECT_EQ(cache.reads(), 2);
    EXPECT_EQ(second->auto_update, false);
    EXPECT_EQ(second->capture_exclusions, (std::vector<blacklist::BlacklistRule>{{"domain", "intranet.example"}}));
    EXPECT_TRUE(first->empty());  // a held policy never changes

    // A file that turns bad keeps the last good policy.
    for (const char* bad : {"auto_update = \"no\"\n", "[[capture_exclusions]]\nkind = \"app\"\n", "x = [\n"}) {
        ASSERT_TRUE(write_file_atomic(path, bad));
        clock.advance(std::chrono::seconds(60));
        EXPECT_EQ(*cache.current(), *second) << bad;
    }
}

TEST(ManagedPolicy, FileErrorsAreReported) {
    testing::TempDir tmp;
    EXPECT_TRUE(read_policy_file(tmp.path() / "none.toml")->empty());
    auto r = read_policy_file(tmp.path());  // a folder
    EXPECT_FALSE(r);
    ASSERT_TRUE(write_file_atomic(tmp.path() / "p.toml", "capture_exclusions = [{ kind = 1, pattern = \"x\" }]\n"));
    r = read_policy_file(tmp.path() / "p.toml");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("kind"));
}

}  // namespace
}  // namespace tarnwick::managed
