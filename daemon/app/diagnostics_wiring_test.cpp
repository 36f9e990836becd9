#include "daemon/app/diagnostics_wiring.h"

#include <gtest/gtest.h>

#include "base/blocking.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/handle.h"

namespace tarnwick::app {
namespace {

std::string prop(const diagnostics::EventProperties& p, std::string_view key) {
    for (const auto& [k, v] : p)
        if (k == key) return v;
    return "<missing>";
}

TEST(ResourceReport, EachLaneOnceThenTheMemoryComponents) {
    db::testing::TempDir dir;
    auto opened = db::open_database(dir.path());
    ASSERT_TRUE(opened);
    auto db = *opened;
    BlockingPool pool(1);
    auto vectors = search::vector::new_index();
    ASSERT_TRUE(vectors);
    auto search = search::new_handle(db, *vectors, &pool);

    (void)resource_events(db.get(), search.get());  // starts the lanes' window afresh
    for (int i = 0; i < 4; ++i) (void)db->read([](db::Connection& c) { return c.query_int("SELECT 1"); });

    const auto events = resource_events(db.get(), search.get());
    ASSERT_EQ(events.size(), 4u);
    const char* lanes[] = {"write", "read", "scan"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].first, "db_lane_performance");
        EXPECT_EQ(prop(events[i].second, "lane"), lanes[i]);
        for (const char* key : {"wait_us", "hold_us", "wait_max_us", "hold_max_us"})
            EXPECT_NE(prop(events[i].second, key), "<missing>") << key;
    }
    // The sampling of the last report counts once in each lane; the four
    // reads since then in the read lane.
    EXPECT_EQ(prop(events[0].second, "calls"), "1");
    EXPECT_EQ(prop(events[1].second, "calls"), "5");
    EXPECT_EQ(prop(events[2].second, "calls"), "1");

    const auto& memory = events[3];
    EXPECT_EQ(memory.first, "daemon_memory_components");
    EXPECT_EQ(memory.second.size(), 11u);
    EXPECT_EQ(prop(memory.second, "sqlite_connections_sampled"), "3");
    EXPECT_GT(std::stoll(prop(memory.second, "sqlite_cache_bytes_sampled")), 0);
    EXPECT_GT(std::stoll(prop(memory.second, "db_bytes")), 0);
    EXPECT_EQ(prop(memory.second, "vector_size"), "0");
    EXPECT_GT(std::stoll(prop(memory.second, "vector_capacity")), 0);
    EXPECT_GT(std::stoll(prop(memory.second, "vector_memory_bytes")), 0);
    EXPECT_EQ(prop(memory.second, "wiki_vectors"), "0");

    // Without a database or search handle the report still goes out.
    const auto bare = resource_events(nullptr, nullptr);
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_EQ(prop(bare[3].second, "sqlite_connections_sampled"), "0");
    EXPECT_EQ(prop(bare[3].second, "db_bytes"), "0");
}

}  // namespace
}  // namespace tarnwick::app
