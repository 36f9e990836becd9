#include "daemon/commands/reset.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace tarnwick::reset {
namespace {

TEST(Reset, WipesLearnedDataAndKeepsSettingsSignInAndLogs) {
    testing::TempDir tmp;
    auto app = tmp.path() / "app";
    auto data = tmp.path() / "data";
    WipePaths paths{app / "tarnwick.db", data / "identity.txt", data};

    // Nothing there yet: success, nothing removed.
    auto fresh = wipe_state(paths);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(*fresh, 0u);

    const fs::path gone[] = {
        app / "tarnwick.db", app / "tarnwick.db-wal", app / "tarnwick.db-shm", app / "tarnwick.hnsw.v3",
        app / "tarnwick.ax-noop.json", app / ".db-clean", app / "backups" / "old" / "a.db", app / "chats" / "c.json",
        data / "identity.txt", data / "digest.txt", data / ".seed-consent", data / "digest-history" / "1.txt",
        data / "pending-succession.json", data / "pending-succession-2", data / ".wiki-backfill",
        app / "corrupt-1700000000" / "tarnwick.db",
    };
    const fs::path kept[] = {
        data / "config.toml", data / "api-token", data / "session.json", data / "byok.toml",
        data / "old-pending-succession", app / "logs" / "tarnwick.log.2026-01-01",
    };
    for (const auto& p : gone) ASSERT_TRUE(write_file_atomic(p, "x"));
    for (const auto& p : kept) ASSERT_TRUE(write_file_atomic(p, "x"));

    auto first = wipe_state(paths);
    ASSERT_TRUE(first) << first.error().to_string();
    // "backups", "chats" and "digest-history" count as one entry each; the
    // quarantine copy is pruned without counting.
    EXPECT_EQ(*first, 15u);
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

    auto second = wipe_state(paths);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
}

TEST(Reset, StopsAtTheFirstEntryThatCannotBeRemoved) {
    testing::TempDir tmp;
    auto data = tmp.path() / "data";
    // The identity file "lives" below a plain file: looking it up fails with
    // something other than "not found".
    ASSERT_TRUE(write_file_atomic(tmp.path() / "blocker", "x"));
    WipePaths paths{tmp.path() / "app" / "tarnwick.db", tmp.path() / "blocker" / "identity.txt", data};
    ASSERT_TRUE(write_file_atomic(tmp.path() / "app" / "tarnwick.db", "x"));
    ASSERT_TRUE(write_file_atomic(data / ".seed-consent", "x"));

    auto r = wipe_state(paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to remove " + (tmp.path() / "blocker" / "identity.txt").string() + ": "))
        << r.error().message();
    EXPECT_FALSE(fs::exists(tmp.path() / "app" / "tarnwick.db"));  // before the failure: gone
    EXPECT_TRUE(fs::exists(data / ".seed-consent"));                // after it: untouched
}

}  // namespace
}  // namespace tarnwick::reset
