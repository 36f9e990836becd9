// The wiki link graph, its cache and the personalised PageRank walk.
#include <gtest/gtest.h>

#include "daemon/search/pagerank.h"
#include "daemon/search/wiki_fixture.h"

namespace tarnwick::search {
namespace {

using testing::PageRow;
using testing::WikiStore;

Result<WikiGraph> build(WikiStore& s) {
    return s.db->read([](db::Connection& c) { return WikiGraph::build(c); });
}

TEST(WikiGraph, BuildsPageAndSnapshotNodesAndWalksByHand) {
    WikiStore s;
    s.page({.slug = "a", .title = "A", .links = R"(["b"])", .snapshot_ids = R"(["s1"])"});
    s.page({.slug = "b", .title = "B"});
    auto g = build(s);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    ASSERT_EQ(g->nodes, (std::vector<std::string>{"page:a", "page:b", "s1"}));
    EXPECT_EQ(g->adjacency[0], (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(g->adjacency[1], (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(g->adjacency[2], (std::vector<std::uint32_t>{0}));

    // Fifteen passes from A: A keeps about half, B and s1 a quarter each.
    auto r = pagerank_scores(*g, {{"a", 1.0f}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NEAR(r[0], 0.500405f, 2e-6);
    EXPECT_NEAR(r[1], 0.249798f, 2e-6);
    EXPECT_NEAR(r[2], 0.249798f, 2e-6);
    EXPECT_EQ(personalized_pagerank(*g, {{"a", 1.0f}}, 10), (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(personalized_pagerank(*g, {{"a", 1.0f}}, 0).empty());
    // Seeds outside the graph or without weight give nothing.
    EXPECT_TRUE(personalized_pagerank(*g, {{"nobody", 1.0f}}, 10).empty());
    EXPECT_TRUE(personalized_pagerank(*g, {{"a", -2.0f}, {"b", 0.0f}}, 10).empty());
}

TEST(WikiGraph, EdgeRulesForSelfLinksBadListsAndRepeats) {
    WikiStore s;
    s.page({.slug = "lone", .title = "Lone"});
    s.page({.slug = "self", .title = "Self", .links = R"(["self"])"});
    s.page({.slug = "bad", .title = "Bad", .links = "", .snapshot_ids = R"(["s9"])"});
    s.page({.slug = "twice", .title = "Twice", .links = R"(["lone", "lone"])", .snapshot_ids = R"(["s9"])"});
    auto g = build(s);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    auto adj = [&](const std::string& key) { return g->adjacency[g->index.at(key)]; };
    EXPECT_TRUE(adj("page:self").empty());
    EXPECT_EQ(adj("page:bad").size(), 1u);    // no links, but its snapshot
    EXPECT_EQ(adj("page:lone").size(), 2u);   // two parallel edges from "twice"
    EXPECT_EQ(adj("s9").size(), 2u);          // shared by two pages

    // A lone page keeps only what returns to it each pass, and pages are
    // never returned.
    auto r = pagerank_scores(*g, {{"lone", 0.0f}, {"self", 1.0f}});
    EXPECT_FLOAT_EQ(r[g->index.at("page:self")], 1.0f - 0.85f);
    EXPECT_TRUE(personalized_pagerank(*g, {{"self", 1.0f}}, 10).empty());
}

TEST(WikiGraph, EqualScoresKeepNodeOrderUnderTheLimit) {
    WikiStore s;
    s.page({.slug = "hub", .title = "Hub", .snapshot_ids = R"(["e", "d", "c", "b", "a"])"});
    auto g = build(s);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(personalized_pagerank(*g, {{"hub", 1.0f}}, 3), (std::vector<std::string>{"e", "d", "c"}));
}

TEST(PprGraphCache, KeepsTheGraphTenMinutesAndSurvivesAFailedBuild) {
    WikiStore s;
    auto clock = std::make_shared<ManualClock>();
    PprGraphCache cache(clock);
    s.page({.slug = "a", .title = "A", .snapshot_ids = R"(["s1"])"});
    auto get = [&] { return s.db->read([&](db::Connection& c) { return cache.get_or_build(c); }); };
    auto first = get();
    ASSERT_TRUE(first.has_value());
    s.page({.slug = "b", .title = "B"});
    clock->advance(std::chrono::seconds(599));
    auto cached = get();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->get(), first->get());  // a page added meanwhile is not seen yet
    EXPECT_FALSE((*cached)->index.count("page:b"));

    clock->advance(std::chrono::seconds(1));
    // A row that cannot be read fails the build and keeps the stale graph.
    s.exec("INSERT INTO wiki_pages(slug, page_type, title, links, first_seen, last_seen, updated_at) "
           "VALUES ('x', 't', 'X', X'01', 1, 1, 1)");
    EXPECT_FALSE(get().has_value());
    s.exec("DELETE FROM wiki_pages WHERE slug = 'x'");
    auto rebuilt = get();
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_NE(rebuilt->get(), first->get());
    EXPECT_TRUE((*rebuilt)->index.count("page:b"));
    EXPECT_EQ((*first)->nodes.size(), 2u);  // a graph in use never changes
}

}  // namespace
}  // namespace tarnwick::search
