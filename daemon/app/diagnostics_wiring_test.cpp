#include "daemon/app/diagnostics_wiring.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/app/route_setup.h"
#include "daemon/app/shared.h"
#include "daemon/diagnostics/bundle.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/handle.h"
#include "testing/test_routes.h"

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
    // Reads of another database are not this report's.
    db::testing::TempDir other_dir;
    auto other = db::open_database(other_dir.path());
    ASSERT_TRUE(other);
    for (int i = 0; i < 2; ++i) (void)(*other)->read([](db::Connection& c) { return c.query_int("SELECT 1"); });

    const auto events = resource_events(db.get(), search.get());
    ASSERT_EQ(events.size(), 4u);
    const char* lanes[] = {"write", "read", "scan"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].first, "db_lane_performance");
        EXPECT_EQ(prop(events[i].second, "lane"), lanes[i]);
        for (const char* key : {"wait_us", "hold_us", "wait_max_us", "hold_max_us"})
            EXPECT_NE(prop(events[i].second, key), "<missing>") << key;
    }
    // The report takes no connection of its own: only the four reads count.
    EXPECT_EQ(prop(events[0].second, "calls"), "0");
    EXPECT_EQ(prop(events[1].second, "calls"), "4");
    EXPECT_EQ(prop(events[2].second, "calls"), "0");
    const auto quiet = resource_events(db.get(), search.get());
    for (int i = 0; i < 3; ++i)
        for (const char* key : {"calls", "wait_us", "hold_us", "wait_max_us", "hold_max_us"})
            EXPECT_EQ(prop(quiet[i].second, key), "0") << key;

    const auto& memory = events[3];
    EXPECT_EQ(memory.first, "daemon_memory_components");
    EXPECT_EQ(memory.second.size(), 11u);
    // The writer and every reader, all idle.
    EXPECT_EQ(prop(memory.second, "sqlite_connections_sampled"), std::to_string(1 + db->reader_count()));
    EXPECT_GT(std::stoll(prop(memory.second, "sqlite_cache_bytes_sampled")), 0);
    EXPECT_GT(std::stoll(prop(memory.second, "db_bytes")), 0);
    EXPECT_EQ(prop(memory.second, "vector_size"), "0");
    EXPECT_GT(std::stoll(prop(memory.second, "vector_capacity")), 0);
    EXPECT_GT(std::stoll(prop(memory.second, "vector_memory_bytes")), 0);
    EXPECT_EQ(prop(memory.second, "wiki_vectors"), "0");
    EXPECT_EQ(prop(memory.second, "wiki_vector_payload_bytes"), "0");

    // A long write holds the writer and someone holds the wiki vectors: the
    // report does not wait for either and leaves their figures out.
    std::promise<void> held, release;
    auto released = release.get_future().share();
    std::thread writer([&] {
        (void)db->write([&](db::Connection&) -> Result<void> {
            search->wiki->with_entries([&](const auto&) {
                held.set_value();
                released.wait();
            });
            return {};
        });
    });
    held.get_future().wait();
    const auto busy = resource_events(db.get(), search.get());
    release.set_value();
    writer.join();
    ASSERT_EQ(busy.size(), 4u);
    // Every reader, idle; not the writer.
    EXPECT_EQ(prop(busy[3].second, "sqlite_connections_sampled"), std::to_string(db->reader_count()));
    EXPECT_EQ(prop(busy[3].second, "wiki_vectors"), "<missing>");
    EXPECT_EQ(prop(busy[3].second, "wiki_vector_payload_bytes"), "<missing>");
    EXPECT_EQ(prop(busy[3].second, "vector_size"), "0");
    EXPECT_EQ(prop(busy[3].second, "vector_labels"), "0");

    // Without a database or search handle the report still goes out.
    const auto bare = resource_events(nullptr, nullptr);
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_EQ(prop(bare[3].second, "sqlite_connections_sampled"), "0");
    EXPECT_EQ(prop(bare[3].second, "db_bytes"), "0");
    EXPECT_EQ(prop(bare[3].second, "wal_bytes"), "0");
    EXPECT_EQ(bare[3].second.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(prop(bare[i].second, "calls"), "0");
    EXPECT_EQ((*other)->take_lane_stats()[1].calls, 2u);
}

// The diagnostics routes read the record the daemon's entry made: its ring
// of recent warnings and its start time.
TEST(DiagnosticsRecordWiring, TheBundleShowsTheRecordHandedToTheRoutes) {
    db::testing::TempDir dir;
    auto record = std::make_shared<DiagnosticsRecord>();
    record->started -= std::chrono::hours(2);
    record->ring->push(log::Level::warn, "tarnwick_d::search", "vector index flush was slow");
    auto table = build_route_table(make_shared_objects(nullptr, record));
    ASSERT_TRUE(table) << table.error().to_string();

    auto cfg = std::make_shared<config::Config>(config::Config::defaults());
    cfg->db_path = dir.path() / "tarnwick.db";
    cfg->log_dir = dir.path() / "logs";
    server::RouteContext ctx;
    ctx.settings = cfg;
    const server::QueryMap query;
    auto bundle = tarnwick::testing::route_get(*table, "/diagnostics/bundle", query, ctx);
    ASSERT_TRUE(bundle) << bundle.error().message;
    EXPECT_GE((*bundle)["process"]["uptime_s"].get<std::uint64_t>(), 7200u);
    ASSERT_EQ((*bundle)["recent_logs"].size(), 1u);
    EXPECT_EQ((*bundle)["recent_logs"][0]["message"], "vector index flush was slow");
    EXPECT_EQ((*bundle)["recent_logs"][0]["target"], "tarnwick_d::search");
}

}  // namespace
}  // namespace tarnwick::app
