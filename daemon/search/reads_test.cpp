// Snapshot and working-memory reads on a real database.
#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/reads.h"

#include "daemon/db/readers.h"

namespace tarnwick::search {
namespace {

TEST(SharedReads, SnapshotByIdAndNewestWorkingMemory) {
    db::testing::TempDir dir;
    auto opened = db::open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    auto r = d.write([&](db::Connection& c) -> Result<void> {
        TW_TRY(c.exec(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at, body, body_v) "
            "VALUES ('with', 'c', 'App', 'T', 1, 2, 'the body', 4), "
            "       ('plain', 'c', 'App', 'T', 1, 2, NULL, 0);"
            "INSERT INTO working_memory(snapshot_id, added_at, relevance) VALUES "
            "('with', 10, 0.5), ('with', 50, 1), ('plain', 30, 2.5), ('plain', 40, 0.1), ('with', 20, 0.2);"));
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    auto got = d.read([&](db::Connection& c) -> Result<std::vector<std::optional<db::Snapshot>>> {
        std::vector<std::optional<db::Snapshot>> v;
        for (const char* id : {"with", "plain", "missing"}) v.push_back(TW_TRY(db::row_to_snapshot(c, id)));
        return v;
    });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE((*got)[0].has_value());
    EXPECT_EQ((*got)[0]->body, "the body");
    EXPECT_EQ((*got)[0]->body_v, 4);
    EXPECT_EQ((*got)[0]->last_seen_at, 2);
    ASSERT_TRUE((*got)[1].has_value());
    EXPECT_FALSE((*got)[1]->body.has_value());
    EXPECT_FALSE((*got)[2].has_value());

    auto wm = d.read([&](db::Connection& c) { return list_working_memory(c, 3); });
    ASSERT_TRUE(wm.has_value()) << wm.error().to_string();
    ASSERT_EQ(wm->size(), 3u);
    EXPECT_EQ((*wm)[0].added_at, 50);
    EXPECT_EQ((*wm)[0].relevance, 1.0);  // stored as the integer 1
    EXPECT_EQ((*wm)[1].added_at, 40);
    EXPECT_EQ((*wm)[2].added_at, 30);
    EXPECT_EQ((*wm)[2].snapshot_id, "plain");
    auto none = d.read([&](db::Connection& c) { return list_working_memory(c, 0); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarnwick::search
