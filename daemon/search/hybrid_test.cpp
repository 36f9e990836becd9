// Reciprocal rank fusion, hit building and the hybrid search end to end.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/test_model.h"
#include "daemon/search/wiki_fixture.h"

namespace tarnwick::search {
namespace {


TEST(RrfFuse, SumsReciprocalRanksAndBreaksTiesByKey) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"bm25", {"x", "y", "z"}},
        {"vector", {"y", "w"}},
        {"chat_facts", {"b", "a", "a"}},  // listed twice: both positions count
    };
    auto f = rrf_fuse(lists, 10);
    std::vector<std::string> order;
    for (auto& [k, s] : f) order.push_back(k);
    // a = 1/61 + 1/62, y = 1/61 + 1/60, then x and b tie at 1/60 (by key), w 1/61, z 1/62.
    EXPECT_EQ(order, (std::vector<std::string>{"y", "a", "b", "x", "w", "z"}));
    EXPECT_FLOAT_EQ(f[0].second, 1.0f / 61.0f + 1.0f / 60.0f);
    EXPECT_EQ(rrf_fuse(lists, 2).size(), 2u);
    EXPECT_EQ(fetch_size(0), 20u);
    EXPECT_EQ(fetch_size(10), 20u);
    EXPECT_EQ(fetch_size(11), 22u);
    EXPECT_EQ(fetch_size(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
}

db::Snapshot snap(const std::string& id, std::int64_t at, std::string content) {
    db::Snapshot s;
    s.snapshot_id = id;
    s.app = "App";
    s.window_title = "Title";
    s.captured_at = at;
    s.last_seen_at = at;
    s.content = std::move(content);
    return s;
}

TEST(BuildHits, PicksTheSourceOfEachHitAndAddsRecencyAndSalience) {
    const std::int64_t now = 10'000'000;
    GatheredSources g;
    SearchHit row;
    row.snapshot_id = "row";
    row.text = "row snippet";
    row.captured_at = now - 10LL * 365 * 86400;  // old: recency about 0
    g.snapshot_hits["row"] = row;
    g.lists = {{"chat_facts", {"row", "f10", "f25", "fneg"}}};
    g.chat_facts["row"] = {"fact of row", 10.0};
    g.chat_facts["f10"] = {"fact ten", 10.0};
    g.chat_facts["f25"] = {"fact twenty-five", 25.0};
    g.chat_facts["fneg"] = {"fact negative", -3.0};
    std::map<std::string, db::Snapshot> loaded;
    const std::int64_t old = now - 100LL * 365 * 86400;
    for (const char* id : {"f10", "f25", "fneg"}) loaded.emplace(id, snap(id, old, "content"));
    auto body = snap("long", now, "short content");
    body.body = std::string(1000, 'b');
    loaded.emplace("long", body);

    const std::vector<std::pair<std::string, float>> fused = {
        {"row", 0.03f}, {"f10", 0.02f}, {"f25", 0.02f}, {"fneg", 0.02f}, {"long", 0.01f}, {"gone", 0.5f}};
    auto hits = build_hits(fused, g, loaded, now, 10);
    std::map<std::string, SearchHit> by;
    for (auto& h : hits) by[h.snapshot_id] = h;
    ASSERT_EQ(hits.size(), 5u);  // "gone" resolves to nothing
    EXPECT_EQ(by["row"].text, "row snippet");  // a full-text row keeps its snippet
    EXPECT_NEAR(by["row"].score, 0.035, 1e-6);
    EXPECT_EQ(by["f10"].text, "fact ten");
    EXPECT_NEAR(by["f10"].score, 0.025, 1e-6);
    EXPECT_NEAR(by["f25"].score, 0.025, 1e-6);  // importance capped at 10
    EXPECT_NEAR(by["fneg"].score, 0.02, 1e-6);
    EXPECT_NEAR(by["long"].score, 0.015, 1e-6);  // captured now: full recency
    EXPECT_EQ(by["long"].text, std::string(240, 'b') + "\u2026");
    // Best first; f10 and f25 tie and keep their fused order.
    EXPECT_EQ(hits[0].snapshot_id, "row");
    EXPECT_EQ(hits[1].snapshot_id, "f10");
    EXPECT_EQ(hits[2].snapshot_id, "f25");
    EXPECT_EQ(build_hits(fused, g, loaded, now, 2).size(), 2u);
}

// A real database with snapshots that are also in the vector index.
struct HybridStore : search::testing::WikiStore {
    void add(const std::string& id, const std::string& content, std::int64_t at) {
        snapshot(id, content, at);
        search::vector::index_key(v, id, content);
    }
};

std::vector<std::string> hybrid_ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h.snapshot_id);
    return out;
}

TEST(DeepSearch, FusesTheFullTextAndVectorLegs) {
    HybridStore s;
    s.with_model();
    const std::int64_t now = 1'000'000;
    s.add("both", "budget report budget report budget report", now);
    s.add("words", "the budget was discussed at length somewhere", now);
    s.add("meaning", "budgets budgets budgets budgets budgets", now);  // "budget" + "##s": no full-text match
    s.add("other", "alpha alpha alpha alpha alpha alpha alpha", now);

    // Long query: both legs. "both" is first in each and wins; "meaning"
    // is found by the vector leg alone and is loaded from the store.
    auto hits = deep_search(*s.db, s.v, "budget report budget report budget", 10, now);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].snapshot_id, "both");
    auto got = hybrid_ids(*hits);
    EXPECT_NE(std::find(got.begin(), got.end(), "meaning"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "words"), got.end());

    // Under 32 characters: no vector leg, only full-text matches.
    auto short_q = deep_search(*s.db, s.v, "budget", 10, now);
    ASSERT_TRUE(short_q.has_value());
    got = hybrid_ids(*short_q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"both", "words"}));

    for (const char* q : {"", "   \t"}) {
        auto none = deep_search(*s.db, s.v, q, 10, now);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
    auto zero = deep_search(*s.db, s.v, "budget", 0, now);
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(zero->empty());
    auto one = deep_search(*s.db, s.v, "budget report budget report budget", 1, now);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(hybrid_ids(*one), (std::vector<std::string>{"both"}));
}

TEST(DeepSearch, WithoutAModelSearchesFullTextOnly) {
    HybridStore s;  // no embedder installed
    s.add("a", "budget report budget report budget report", 5);
    auto hits = deep_search(*s.db, s.v, "budget report budget report budget", 5, 5);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hybrid_ids(*hits), (std::vector<std::string>{"a"}));
    // First in both full-text forms (every word, any word), nothing else.
    EXPECT_NEAR((*hits)[0].score, 2.0 / 60.0 + 0.005, 1e-6);
}

}  // namespace
}  // namespace tarnwick::search
