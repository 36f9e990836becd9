// Topic-index rows read for search, and the result registry of hit building.
#include <gtest/gtest.h>

#include <limits>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/index_entry.h"

namespace tarnwick::search {
namespace {

using db::testing::TempDir;

TEST(IndexEntry, ReadsEntitiesAndSnapshotIdsLeniently) {
    TempDir dir;
    auto r = db::open_database(dir / "data");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto db = *r;
    auto w = db->write([](db::Connection& c) {
        return c.exec(
            "INSERT INTO index_entries(id, topic, entities, domain, snapshot_ids, created_at) VALUES "
            "(1, 'quarterly budget', 'a;b;', 'example.com', '[\"s1\",\"s2\"]', 10), "
            "(2, 'budget travel', NULL, NULL, 'not json', 20), "
            "(3, 'budget lunch', '', NULL, '[1, \"s3\"]', 30), "
            "(4, 'budget plain', ' x ; y', NULL, '[]', 40), "
            "(5, 'unrelated', 'z', NULL, '[]', 50)");
    });
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    auto found = db->read([](db::Connection& c) { return search_index_entries(c, "\"budget\"", 10); });
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_EQ(found->size(), 4u);
    std::map<std::int64_t, IndexEntry> by;
    for (auto& e : *found) by[e.id] = e;
    EXPECT_EQ(by[1].entities, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(by[1].snapshot_ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(by[1].domain, "example.com");
    EXPECT_EQ(by[1].created_at, 10);
    EXPECT_TRUE(by[2].entities.empty());
    EXPECT_TRUE(by[2].snapshot_ids.empty());
    EXPECT_FALSE(by[2].domain);
    EXPECT_TRUE(by[3].entities.empty());
    EXPECT_TRUE(by[3].snapshot_ids.empty());
    EXPECT_EQ(by[4].entities, (std::vector<std::string>{" x ", " y"}));
    auto limited = db->read([](db::Connection& c) { return search_index_entries(c, "\"budget\"", 2); });
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->size(), 2u);

    // A column of the wrong type is the row reader's error.
    auto bad = db->write([](db::Connection& c) {
        return c.exec("INSERT INTO index_entries(id, topic, entities, domain, snapshot_ids, created_at) "
                      "VALUES (6, 'budget oops', NULL, NULL, '[]', 'yesterday')");
    });
    ASSERT_TRUE(bad.has_value());
    auto err = db->read([](db::Connection& c) { return search_index_entries(c, "\"oops\"", 10); });
    EXPECT_FALSE(err.has_value());
}

TEST(BuildHits, RecordsResolvedResultsInTheRegistry) {
    const std::int64_t now = 1'000'000;
    GatheredSources g;
    SearchHit row;
    row.snapshot_id = "row";
    row.captured_at = now + 500;  // in the future: full recency
    g.snapshot_hits["row"] = row;
    g.lists = {{"chat_facts", {"row"}}};
    g.chat_facts["row"] = {"fact", 4.0};
    std::map<std::string, db::Snapshot> loaded;
    db::Snapshot old;
    old.snapshot_id = "old";
    old.captured_at = std::numeric_limits<std::int64_t>::min();  // age saturates instead of overflowing
    loaded.emplace("old", old);
    ResultRegistry reg;
    reg["row"] = {std::nullopt, 1};  // replaced
    auto hits = build_hits({{"row", 0.02f}, {"old", 0.01f}, {"gone", 0.5f}}, g, loaded, now, 10, &reg);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(hits[0].score, 0.02 + 0.005 + 0.002, 1e-6);
    EXPECT_NEAR(hits[1].score, 0.01, 1e-6);
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg["row"], (std::pair<std::optional<double>, std::int64_t>{4.0, now + 500}));
    EXPECT_EQ(reg["old"].first, std::nullopt);
    EXPECT_FALSE(reg.contains("gone"));
}

}  // namespace
}  // namespace tarnwick::search
