// The wiki routes end to end through the daemon's route table, on a real
// database and the small test model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/search/routes.h"
#include "daemon/search/wiki_routes.h"
#include "base/blocking.h"
#include "daemon/search/handle.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_fixture.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/runtime/state.h"
#include "testing/test_routes.h"

namespace tarnwick::search {
namespace {

using testing::PageRow;
using testing::WikiStore;
using nlohmann::json;

class WikiRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = search::testing::search_routes();
        ASSERT_TRUE(t.has_value()) << t.error().to_string();
        table_ = std::move(*t);
        app_ = state::AppState::restore(state::StateSettings{});
        ctx_.db = store_.db;
        ctx_.search = new_handle(store_.db, store_.v, &pool_);
        ctx_.app = app_;
    }
    void with_model() {
        store_.with_model();
    }
    json get(std::string_view path, server::QueryMap q = {}) {
        auto r = tarnwick::testing::route_get(table_, path, q, ctx_);
        EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message);
        return r ? *r : json();
    }
    static std::vector<std::string> slugs(const json& a, const char* key = "slug") {
        std::vector<std::string> out;
        for (const auto& p : a) out.push_back(p[key].get<std::string>());
        return out;
    }
    WikiStore store_;
    BlockingPool pool_{2};
    server::RouteTable table_;
    std::shared_ptr<state::AppState> app_;
    server::RouteContext ctx_;
};

TEST_F(WikiRoutes, SearchMatchesEveryWordLiterallyWithItsLimit) {
    store_.page({.slug = "blue-harbor", .title = "Blue Harbor", .summary = "a harbor that is blue", .body = "x"});
    store_.page({.slug = "blue-sky", .title = "Blue Sky"});
    store_.page({.slug = "odd", .title = "Odd", .summary = "quote \"the\" OR star*"});
    EXPECT_EQ(get("/wiki/search"), json::array());
    EXPECT_EQ(get("/wiki/search", {{"q", "  \t"}}), json::array());
    auto both = get("/wiki/search", {{"q", "blue harbor"}});
    ASSERT_EQ(slugs(both), (std::vector<std::string>{"blue-harbor"}));
    const auto& p = both[0];
    for (const char* k : {"slug", "type", "title", "aliases", "summary", "body", "links", "snapshot_ids",
                          "mention_count", "first_seen", "last_seen"})
        EXPECT_TRUE(p.contains(k)) << k;
    EXPECT_EQ(p.size(), 11u);
    EXPECT_EQ(p["first_seen"], search::local_time_text(50));
    EXPECT_EQ(slugs(get("/wiki/search", {{"q", "\"the\" OR"}})), (std::vector<std::string>{"odd"}));
    EXPECT_EQ(get("/wiki/search", {{"q", "blue OR nothing"}}), json::array());  // OR is a word, not an operator
    EXPECT_EQ(get("/wiki/search", {{"q", "sta*"}}), json::array());  // no prefix query
    EXPECT_EQ(get("/wiki/search", {{"q", "blue"}, {"limit", "abc"}}).size(), 2u);
    EXPECT_EQ(get("/wiki/search", {{"q", "blue"}, {"limit", "1"}}).size(), 1u);
    EXPECT_EQ(get("/wiki/search", {{"q", "blue"}, {"limit", "0"}}), json::array());
}

TEST_F(WikiRoutes, PageAndListReadByNameAndType) {
    store_.page({.slug = "blue-harbor", .title = "Blue Harbor", .mention_count = 1, .page_type = "project"});
    store_.page({.slug = "ann", .title = "Ann", .mention_count = 5, .page_type = "person"});
    store_.page({.slug = "bob", .title = "Bob", .mention_count = 5, .last_seen = 900, .page_type = "person"});
    store_.page({.slug = "cy", .title = "Cy", .mention_count = 1, .page_type = "person"});
    EXPECT_EQ(get("/wiki/page", {{"slug", "Blue Harbor"}})["slug"], "blue-harbor");
    EXPECT_TRUE(get("/wiki/page", {{"slug", "  "}}).is_null());
    EXPECT_TRUE(get("/wiki/page").is_null());
    EXPECT_TRUE(get("/wiki/page", {{"slug", "nobody"}}).is_null());

    auto people = get("/wiki/list", {{"type", "person"}, {"limit", "2"}});
    EXPECT_EQ(slugs(people), (std::vector<std::string>{"bob", "ann"}));  // equal mentions: latest seen first
    EXPECT_EQ(people[0].size(), 6u);
    EXPECT_FALSE(people[0].contains("first_seen"));
    EXPECT_EQ(people[0]["last_seen"], search::local_time_text(900));
    EXPECT_EQ(get("/wiki/list", {{"type", ""}}), json::array());
    EXPECT_EQ(get("/wiki/list", {{"limit", "x"}}).size(), 4u);
}

TEST_F(WikiRoutes, GraphWithoutAModelHasLinksOnlyAndHonoursItsLimit) {
    store_.page({.slug = "a", .title = "A", .links = R"(["b", "a", "outside"])", .mention_count = 9});
    store_.page({.slug = "b", .title = "B", .links = R"(["a", "c"])", .mention_count = 8});
    store_.page({.slug = "c", .title = "C", .links = "not json", .mention_count = 7});
    auto g = get("/wiki/graph");
    EXPECT_EQ(slugs(g["nodes"]), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g["edges"], json::parse(R"([{"source":"a","target":"b","mutual":true},
                                          {"source":"b","target":"c","mutual":false}])"));
    // Still loading: off for now, with no reason given.
    EXPECT_EQ(g["semantic"], json::parse(R"({"ready":false,"embedded":0,"off_reason":null})"));
    EXPECT_EQ(g["sim_edges"], json::array());
    // The model could not be fetched: the map is told why semantic search is off.
    search::vector::load_embedder(
        store_.v, store_.dir / "vectors.usearch",
        []() -> Result<std::shared_ptr<search::vector::Embedder>> { return fail("HTTP 404 from the model host"); },
        nullptr);
    EXPECT_EQ(get("/wiki/graph")["semantic"],
              json::parse(R"({"ready":false,"embedded":0,"off_reason":"HTTP 404 from the model host"})"));
    EXPECT_FALSE(g["nodes"][0].contains("pos"));
    EXPECT_EQ(g["nodes"][0]["first_seen"], 50);
    EXPECT_GT(g["generated_at"].get<std::int64_t>(), 1'700'000'000);

    // 4001 pages: the limit is read, defaults to 250 and is capped at 4000.
    store_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3998) "
                "INSERT INTO wiki_pages(slug, page_type, title, first_seen, last_seen, updated_at) "
                "SELECT 'p' || i, 'topic', 'P', 1, 1, 1 FROM n");
    EXPECT_EQ(get("/wiki/graph", {{"limit", "100000"}})["nodes"].size(), 4000u);
    EXPECT_EQ(get("/wiki/graph", {{"limit", "abc"}})["nodes"].size(), 250u);
    EXPECT_EQ(get("/wiki/graph", {{"limit", "+2"}})["nodes"].size(), 2u);
    EXPECT_EQ(get("/wiki/graph", {{"limit", "0"}})["nodes"], json::array());
}

TEST_F(WikiRoutes, GraphWithAModelPlacesEmbeddedPagesAndLinksSimilarOnes) {
    with_model();
    auto empty = get("/wiki/graph");
    EXPECT_EQ(empty["semantic"], json::parse(R"({"ready":true,"embedded":0,"off_reason":null})"));
    EXPECT_EQ(empty["nodes"], json::array());

    store_.page({.slug = "alpha", .title = "Alpha", .mention_count = 5});
    store_.page({.slug = "alpha-beta", .title = "Alpha beta", .mention_count = 4});
    auto two = get("/wiki/graph");
    EXPECT_EQ(two["semantic"]["embedded"], 2);
    EXPECT_EQ(two["sim_edges"], json::array());
    EXPECT_FALSE(two["nodes"][0].contains("pos"));

    store_.page({.slug = "gamma", .title = "Gamma delta report budget", .mention_count = 3});
    auto g = get("/wiki/graph");
    EXPECT_EQ(g["semantic"]["embedded"], 3);
    for (const auto& n : g["nodes"]) {
        ASSERT_TRUE(n.contains("pos"));
        ASSERT_EQ(n["pos"].size(), 3u);
        for (const auto& x : n["pos"]) {
            EXPECT_GE(x.get<double>(), -1.0);
            EXPECT_LE(x.get<double>(), 1.0);
        }
    }
    // "Alpha." and "Alpha beta." are close; the third page is not close to either.
    ASSERT_EQ(g["sim_edges"].size(), 1u);
    const auto& e = g["sim_edges"][0];
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 1);
    EXPECT_GT(e[2].get<double>(), 0.38);
    EXPECT_EQ(e[3], true);
}

TEST_F(WikiRoutes, SemanticQueryRanksEveryPage) {
    const json not_ready = json::parse(R"({"hits":[],"ready":false})");
    EXPECT_EQ(get("/wiki/graph/query"), not_ready);
    EXPECT_EQ(get("/wiki/graph/query", {{"q", "   "}}), not_ready);
    store_.page({.slug = "alpha", .title = "Alpha"});
    EXPECT_EQ(get("/wiki/graph/query", {{"q", "alpha"}}), not_ready);  // no model yet

    with_model();
    EXPECT_EQ(get("/wiki/graph/query", {{"q", "alpha"}})["ready"], true);
    store_.page({.slug = "beta", .title = "Beta"});
    store_.page({.slug = "budget", .title = "Budget report"});
    auto r = get("/wiki/graph/query", {{"q", "  alpha  "}});
    EXPECT_EQ(r["ready"], true);
    ASSERT_EQ(r["hits"].size(), 3u);
    EXPECT_EQ(r["hits"][0][0], "alpha");
    for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(r["hits"][i - 1][1].get<double>(), r["hits"][i][1].get<double>());
}

TEST_F(WikiRoutes, RelatedListsSimilarPagesOfOnePage) {
    const json none = json::parse(R"({"pages":[],"ready":false})");
    store_.page({.slug = "alpha", .title = "Alpha"});
    EXPECT_EQ(get("/wiki/related", {{"slug", "alpha"}}), none);  // no model
    with_model();
    store_.page({.slug = "alpha-beta", .title = "Alpha beta"});
    store_.page({.slug = "budget", .title = "Budget report meeting"});
    EXPECT_EQ(get("/wiki/related", {{"slug", "nobody"}}), none);
    auto r = get("/wiki/related", {{"slug", "Alpha"}});
    EXPECT_EQ(r["ready"], true);
    EXPECT_EQ(slugs(r["pages"]), (std::vector<std::string>{"alpha-beta"}));
    EXPECT_EQ(r["pages"][0].size(), 6u);
    auto lonely = get("/wiki/related", {{"slug", "budget"}});
    EXPECT_EQ(lonely, json::parse(R"({"pages":[],"ready":true})"));
}

}  // namespace
}  // namespace tarnwick::search
