// Search at boot: the index or its placeholder, the label-map seeding, the
// save loop and how it reports failures.
#include "daemon/search/boot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/test_model.h"

namespace tarnwick::search {
namespace {

using db::testing::TempDir;
using namespace std::chrono_literals;

TEST(SaveReporter, LogsAFailureOnceUntilItChangesOrRecovers) {
    using L = SaveReporter::Line;
    const Result<void> ok;
    const Result<void> a = fail("disk full"), b = fail("read-only");
    Result<void> a_wrapped = fail("disk full");
    a_wrapped.error().context("saving");  // another outermost text
    const std::vector<std::pair<const Result<void>*, L>> steps = {
        {&ok, L::none},       {&a, L::failed},        {&a, L::none},   {&a, L::none},
        {&ok, L::recovered},  {&ok, L::none},         {&a, L::failed}, {&b, L::failed},
        {&a, L::failed},      {&a_wrapped, L::failed}, {&ok, L::recovered},
    };
    SaveReporter r;
    int i = 0;
    for (const auto& [result, want] : steps) EXPECT_EQ(r.on_result(*result), want) << "step " << i++;
}

struct Store {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    Store() {
        auto r = db::open_database(dir / "data");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        auto w = db->write([](db::Connection& c) -> Result<void> {
            for (const char* id : {"s1", "s2", "s3"}) {
                auto st = TW_TRY(c.prepare(
                    "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                    "VALUES (?1, 'budget report budget report budget report', 'app', 't', 1, 1)"));
                TW_TRY(st.bind_all(std::string(id)));
                TW_TRY(st.run());
            }
            return {};
        });
        EXPECT_TRUE(w.has_value());
    }
    std::filesystem::path db_path() const { return dir / "data" / "tarnwick.db"; }
};

// The label map is filled from the store only for labels the index holds
// (the seeding itself is tested with the index file): with vector search off
// the store is not read at all, and an empty index leaves the map empty.
TEST(StartSearch, PlaceholderWhenOffAndTheLabelMapHoldsOnlyIndexedLabels) {
    for (bool enabled : {false, true}) {
        Store s;
        BlockingPool pool(1);
        // A model that cannot be read: vector search stays off for the run,
        // but the index itself is real.
        SearchBootOptions o{s.db_path(), enabled, search::vector::model_folder(s.dir / "no-model")};
        auto boot = start_search(pool, s.db, o);
        boot.loader.stop();  // the loader has posted the seeding job
        pool.join();         // and it has run
        ASSERT_TRUE(boot.handle);
        EXPECT_EQ(boot.handle->db, s.db);
        EXPECT_EQ(boot.handle->blocking, &pool);
        EXPECT_EQ(boot.handle->vector.label_count(), 0u) << enabled;
        EXPECT_EQ(boot.handle->vector.key_of(search::vector::label_for_key("s2")), std::nullopt);
        if (enabled) {
            EXPECT_GE(boot.handle->vector.capacity(), 1024u);
        } else {
            EXPECT_EQ(boot.handle->vector.capacity(), 0u);
        }
        EXPECT_GE(boot.index_ms, 0);
    }
}

TEST(IndexSaveLoop, SavesAtOnceAndAgainAfterAChange) {
    Store s;
    BlockingPool pool(1);
    search::vector::testing::write_model(s.dir / "model");
    auto idx = search::vector::new_index();
    ASSERT_TRUE(idx.has_value());
    auto e = search::vector::StaticEmbedder::load(s.dir / "model");
    ASSERT_TRUE(e.has_value());
    idx->install_embedder(*e);
    ASSERT_TRUE(search::vector::upsert(*idx, "s1", "budget report budget report budget report"));
    auto handle = new_handle(s.db, *idx, &pool);
    const auto path = s.dir / "index.hnsw.v3";

    boost::asio::io_context io;
    boost::asio::co_spawn(io, index_save_loop(handle, path, true, 20ms), boost::asio::detached);
    auto run_until = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) io.run_for(10ms);
        return done();
    };
    EXPECT_TRUE(run_until([&] { return std::filesystem::exists(path) && !handle->vector.dirty(); }));
    const auto first_size = std::filesystem::file_size(path);
    ASSERT_TRUE(search::vector::upsert(*idx, "s2", "alpha beta gamma delta alpha beta gamma delta"));
    // The save clears the flag before it writes, so wait for the new file
    // itself (it replaces the old one in one rename).
    EXPECT_TRUE(run_until([&] { return !handle->vector.dirty() && std::filesystem::file_size(path) > first_size; }));
    io.stop();
}

TEST(IndexSaveLoop, WritesNothingWhileVectorSearchIsOff) {
    Store s;
    BlockingPool pool(1);
    search::vector::testing::write_model(s.dir / "model");
    auto idx = search::vector::new_index();
    ASSERT_TRUE(idx.has_value());
    auto e = search::vector::StaticEmbedder::load(s.dir / "model");
    ASSERT_TRUE(e.has_value());
    idx->install_embedder(*e);
    ASSERT_TRUE(search::vector::upsert(*idx, "s1", "budget report budget report budget report"));
    auto handle = new_handle(s.db, *idx, &pool);
    const auto path = s.dir / "index.hnsw.v3";
    boost::asio::io_context io;
    boost::asio::co_spawn(io, index_save_loop(handle, path, false, 1ms), boost::asio::detached);
    io.run_for(50ms);  // dozens of ticks
    io.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(handle->vector.dirty());
}

}  // namespace
}  // namespace tarnwick::search
