// Reciprocal rank fusion, hit building and the hybrid search end to end.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/pagerank.h"
#include "daemon/search/test_model.h"
#include "daemon/search/wiki_fixture.h"
#include "testing/corpus.h"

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


// The whole search as it is defined, with nothing narrowed: both full-text
// forms ranked over every row with a snippet for every row, the other
// sources as gathered, fused and scored as the search fuses them.
Result<std::vector<SearchHit>> definitional_search(db::Db& db, PprGraphCache& ppr, const std::string& q,
                                                   std::size_t limit, std::int64_t now) {
    const std::string match = fts_match_text(q);
    if (match.empty()) return std::vector<SearchHit>{};
    const std::size_t fetch = fetch_size(limit);
    auto lex = TW_TRY(gather_lexical_sources(db, ppr, match, q, fetch));
    TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
        const auto n = static_cast<std::int64_t>(fetch);
        lex.bm25 = TW_TRY(bm25::search_engine_sorted(c, match, n));
        lex.or_bm25.clear();
        if (const std::string any = or_text(match); any != match)
            for (auto& h : TW_TRY(bm25::search_engine_sorted(c, any, n))) lex.or_bm25.push_back(h.snapshot_id);
        return {};
    }));
    const GatheredSources g = gathered_lists(std::move(lex), {});
    const auto fused = rrf_fuse(g.lists, 2 * limit);
    std::vector<std::string> to_load;
    for (const auto& [key, score] : fused)
        if (!g.snapshot_hits.count(key) && !g.conversation_hits.count(key)) to_load.push_back(key);
    std::map<std::string, db::Snapshot> loaded;
    TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
        for (auto& s : TW_TRY(db::load_snapshots_by_ids(c, to_load))) loaded.emplace(s.snapshot_id, std::move(s));
        return {};
    }));
    return build_hits(fused, g, loaded, now, limit);
}

using HitFields = std::tuple<std::string, double, std::string, std::string, std::int64_t>;

// With `marks` false the marked excerpts are expected empty.
std::vector<HitFields> fields_of_hits(const std::vector<SearchHit>& hits, bool marks = true) {
    std::vector<HitFields> out;
    for (const auto& h : hits)
        out.emplace_back(h.snapshot_id, h.score, h.text, marks ? h.marked : std::string(), h.captured_at);
    return out;
}

// On generated prose with the product's own conversations among the
// captures, every kind of query finds the same hits, with the same scores,
// snippets (plain and marked) and order, as the search defined without any
// narrowing; a search that shows no marks gives the same plain snippets.
TEST(DeepSearch, SameHitsAsTheSearchWithNothingNarrowed) {
    testing::WikiStore s;
    constexpr std::uint64_t kDiffSeed = 31;
    constexpr std::size_t kDiffRows = 1500;
    // Every 25th row is a conversation with the product itself.
    s.generated(kDiffSeed, kDiffRows, [](std::size_t i, tarnwick::testing::GeneratedSnapshot& g) {
        if (i % 25 != 0) return;
        g.app = "tarnwick";
        g.url = "tarnwick://chat/" + std::to_string(i);
    });

    const auto q = tarnwick::testing::corpus_queries(kDiffSeed, kDiffRows, 30);
    std::vector<std::string> queries;
    for (const auto* kind : {&q.rare, &q.common, &q.phrases}) queries.insert(queries.end(), kind->begin(), kind->end());
    for (std::size_t i = 0; i + 1 < q.common.size(); i += 2) queries.push_back(q.common[i] + " " + q.common[i + 1]);
    for (std::size_t i = 0; i + 2 < q.rare.size(); i += 3)
        queries.push_back("it " + q.rare[i] + " " + q.rare[i + 1] + " the " + q.rare[i + 2]);
    queries.insert(queries.end(), {"the the of", "of zzqqxx", "tarnwick chat", "and of the to a in"});

    const std::int64_t now = tarnwick::testing::generated_snapshot(kDiffSeed, kDiffRows).captured_at;
    PprGraphCache ppr;
    std::size_t found = 0;
    for (const std::size_t limit : {std::size_t{20}, std::size_t{5}}) {
        for (const auto& text : queries) {
            auto got = deep_search(*s.db, s.v, ppr, text, limit, now);
            auto want = definitional_search(*s.db, ppr, text, limit, now);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            ASSERT_TRUE(want.has_value()) << want.error().to_string();
            EXPECT_EQ(fields_of_hits(*got), fields_of_hits(*want)) << text << " (limit " << limit << ")";
            // The store holds fewer rows than the newest a search ranks,
            // so the bounded search gives the same hits.
            auto bounded = deep_search(*s.db, s.v, ppr, text, limit, now,
                                       SearchBounds{.newest_matches = kSearchNewestRanked});
            ASSERT_TRUE(bounded.has_value()) << bounded.error().to_string();
            EXPECT_EQ(fields_of_hits(*bounded), fields_of_hits(*want)) << text << " (limit " << limit << ")";
            auto unmarked = deep_search(*s.db, s.v, ppr, text, limit, now,
                                        SearchBounds{.newest_matches = kSearchNewestRanked, .marks = false});
            ASSERT_TRUE(unmarked.has_value()) << unmarked.error().to_string();
            EXPECT_EQ(fields_of_hits(*unmarked), fields_of_hits(*want, false)) << text << " (limit " << limit << ")";
            found += got->size();
        }
    }
    // The queries find things: the comparison is not between empty lists.
    EXPECT_GT(found, queries.size() * 10);
}

}  // namespace
}  // namespace tarnwick::search
