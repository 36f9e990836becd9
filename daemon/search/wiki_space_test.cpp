// The wiki semantic space: refresh and reuse of stored vectors, the page
// text, the neighbour edges and the 3-D projection.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/search/wiki_fixture.h"
#include "daemon/search/wiki_space.h"

namespace tarnwick::wiki_space {
namespace {

using search::testing::PageRow;
using search::testing::WikiStore;

std::vector<float> unit(std::initializer_list<std::pair<std::size_t, float>> parts) {
    std::vector<float> v(512, 0.0f);
    float n = 0.0f;
    for (auto [d, x] : parts) {
        v[d] = x;
        n += x * x;
    }
    for (auto& x : v) x /= std::sqrt(n);
    return v;
}

std::int64_t count(WikiStore& s, const std::string& sql) {
    auto r = s.db->read([&](db::Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(r.has_value());
    return r ? *r : -1;
}

std::size_t entries(const WikiSpace& sp) {
    return sp.with_entries([](const auto& m) { return m.size(); });
}
Vec entry(const WikiSpace& sp, const std::string& slug) {
    return sp.with_entries([&](const auto& m) -> Vec {
        auto it = m.find(slug);
        return it == m.end() ? nullptr : it->second.vec;
    });
}

TEST(PageText, JoinsTrimmedPartsAndLeavesOutEmptyOnes) {
    struct Case {
        const char* title;
        const char* aliases;
        const char* summary;
        const char* body;
        const char* want;
    } cases[] = {
        {"Ada", "A. L.", "", "Wrote notes.", "Ada (A. L.). Wrote notes."},
        {"Ada", "", "", "", "Ada."},
        {" Ada ", "  ", " A mathematician ", "\n", "Ada. A mathematician"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_text(c.title, c.aliases, c.summary, c.body), c.want);
}

TEST(WikiSpaceRefresh, NotReadyWithoutAModelAndNothingRead) {
    WikiStore s;
    s.page({.slug = "alpha", .title = "Alpha"});
    WikiSpace sp(s.db, s.v);
    auto r = refresh(sp);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings"), 0);
    EXPECT_EQ(entries(sp), 0u);
}

TEST(WikiSpaceRefresh, EmbedsOnlyWhatChangedAndReusesStoredVectorsAfterARestart) {
    WikiStore s;
    s.with_model();
    s.page({.slug = "alpha", .title = "Alpha", .updated_at = 10});
    s.page({.slug = "beta", .title = "Beta", .updated_at = 10});
    s.page({.slug = "gamma", .title = "Gamma", .updated_at = 10,
            .body = std::string(600, ' ') + " delta delta delta"});  // past the 600-character head
    {
        WikiSpace sp(s.db, s.v);
        auto r = refresh(sp);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_TRUE(*r);
        EXPECT_EQ(entries(sp), 3u);
        EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings WHERE length(vec) = 2048 AND model = "
                           "'potion-base-32M/title-aliases-summary-body600/v1'"),
                  3);
        EXPECT_EQ(*entry(sp, "gamma"), *embed(s.v, "Gamma."));  // the body past 600 characters is not read

        // Nothing changed: no write (a row spoiled behind its back stays spoiled).
        s.exec("UPDATE wiki_embeddings SET source_rev = 99 WHERE slug = 'beta'");
        ASSERT_TRUE(refresh(sp).value());
        EXPECT_EQ(count(s, "SELECT source_rev FROM wiki_embeddings WHERE slug = 'beta'"), 99);

        // One page changed: exactly that one is embedded again.
        auto old_alpha = entry(sp, "alpha");
        s.exec("UPDATE wiki_pages SET title = 'Alpha report', updated_at = 11 WHERE slug = 'alpha'");
        ASSERT_TRUE(refresh(sp).value());
        EXPECT_EQ(*entry(sp, "alpha"), *embed(s.v, "Alpha report."));
        EXPECT_NE(*entry(sp, "alpha"), *old_alpha);
        EXPECT_EQ(count(s, "SELECT source_rev FROM wiki_embeddings WHERE slug = 'alpha'"), 11);
    }
    // A restart: stored rows whose revision matches are taken as they are
    // (this one was planted), a wrong-length blob and a wrong revision are
    // embedded again.
    const std::string planted(2048, '\0');
    auto put = s.db->write([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare("UPDATE wiki_embeddings SET vec = ?1 WHERE slug = 'alpha'"));
        TW_TRY(st.bind_blob(1, planted.data(), planted.size()));
        TW_TRY(st.run());
        return {};
    });
    ASSERT_TRUE(put.has_value());
    s.exec("UPDATE wiki_embeddings SET vec = zeroblob(2047), source_rev = 10 WHERE slug = 'gamma'");
    WikiSpace again(s.db, s.v);
    ASSERT_TRUE(refresh(again).value());
    EXPECT_EQ(*entry(again, "alpha"), std::vector<float>(512, 0.0f));
    EXPECT_EQ(*entry(again, "beta"), *embed(s.v, "Beta."));
    EXPECT_EQ(*entry(again, "gamma"), *embed(s.v, "Gamma."));
    EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings WHERE length(vec) = 2048"), 3);
    EXPECT_EQ(count(s, "SELECT source_rev FROM wiki_embeddings WHERE slug = 'beta'"), 10);
}

TEST(WikiSpaceRefresh, ANewModelTagReembedsAllAndDeletedPagesLeaveMapAndTable) {
    WikiStore s;
    s.with_model();
    s.page({.slug = "alpha", .title = "Alpha"});
    s.page({.slug = "beta", .title = "Beta"});
    WikiSpace first(s.db, s.v);
    ASSERT_TRUE(refresh(first).value());

    WikiSpace other(s.db, s.v, "another-model/v2");
    ASSERT_TRUE(refresh(other).value());
    EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings WHERE model = 'another-model/v2'"), 2);
    EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings"), 2);

    s.exec("DELETE FROM wiki_pages");
    ASSERT_TRUE(refresh(other).value());
    EXPECT_EQ(entries(other), 0u);
    EXPECT_EQ(count(s, "SELECT count(*) FROM wiki_embeddings"), 0);
}

TEST(WikiSpaceRefresh, AStoredVectorThatIsNoBlobFailsAndChangesNothing) {
    WikiStore s;
    s.with_model();
    s.page({.slug = "alpha", .title = "Alpha"});
    s.exec("INSERT INTO wiki_embeddings(slug, source_rev, model, vec) VALUES ('alpha', 1, "
           "'potion-base-32M/title-aliases-summary-body600/v1', 'text')");
    WikiSpace sp(s.db, s.v);
    EXPECT_FALSE(refresh(sp).has_value());
    EXPECT_EQ(entries(sp), 0u);
}

std::vector<Item> items_of(const std::vector<std::vector<float>>& vs, std::uint32_t first_node = 0) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < vs.size(); ++i)
        out.push_back(Item{static_cast<std::uint32_t>(first_node + 3 * i), std::make_shared<const std::vector<float>>(vs[i])});
    return out;
}

TEST(NeighbourEdges, ThresholdAndNodeIndexes) {
    struct Case {
        float sim;
        std::size_t edges;
    } cases[] = {{0.379f, 0}, {0.39f, 1}, {0.9f, 1}};
    for (const auto& c : cases) {
        auto items = items_of({unit({{0, 1.0f}}), unit({{0, c.sim}, {1, std::sqrt(1 - c.sim * c.sim)}}), unit({{2, 1.0f}})},
                              5);
        auto e = neighbour_edges(items);
        ASSERT_TRUE(e.has_value()) << e.error().to_string();
        ASSERT_EQ(e->size(), c.edges) << c.sim;
        if (c.edges) {
            EXPECT_EQ((*e)[0].a, 5u);
            EXPECT_EQ((*e)[0].b, 8u);
            EXPECT_NEAR((*e)[0].similarity, c.sim, 1e-4);
            EXPECT_TRUE((*e)[0].mutual);
        }
    }
}

TEST(NeighbourEdges, APairSeenFromOneSideIsNotMutual) {
    // X has six close neighbours A..F; G likes X, but X's six nearest are A..F.
    std::vector<std::vector<float>> vs = {unit({{0, 1.0f}})};
    for (std::size_t d = 1; d <= 6; ++d) vs.push_back(unit({{0, 1.0f}, {d, 0.3f}}));
    vs.push_back(unit({{0, 0.5f}, {7, std::sqrt(0.75f)}}));
    auto e = neighbour_edges(items_of(vs));
    ASSERT_TRUE(e.has_value());
    auto find = [&](std::uint32_t a, std::uint32_t b) -> const SimEdge* {
        for (const auto& x : *e)
            if (x.a == a && x.b == b) return &x;
        return nullptr;
    };
    const SimEdge* xa = find(0, 3);
    ASSERT_NE(xa, nullptr);
    EXPECT_TRUE(xa->mutual);
    EXPECT_NEAR(xa->similarity, 1.0f / std::sqrt(1.09f), 1e-4);
    const SimEdge* xg = find(0, 21);
    ASSERT_NE(xg, nullptr);
    EXPECT_FALSE(xg->mutual);
    EXPECT_NEAR(xg->similarity, 0.5f, 1e-4);
    for (std::size_t i = 1; i < e->size(); ++i)
        EXPECT_LT(std::pair((*e)[i - 1].a, (*e)[i - 1].b), std::pair((*e)[i].a, (*e)[i].b));
}

TEST(Project3d, SpreadsAlongTheMainDirectionDeterministically) {
    // Points on a line along column 4: the first axis carries the spread.
    std::vector<std::vector<float>> vs;
    for (float t : {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f}) {
        std::vector<float> v(512, 0.0f);
        v[4] = t;
        v[9] = 1.0f;
        vs.push_back(v);
    }
    auto items = items_of(vs);
    auto p = project_3d(items);
    ASSERT_EQ(p.size(), 5u);
    const float scale = std::sqrt(2.0f) * 2.5f;  // rms of (-2..2) times 2.5
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(std::fabs(p[i][0]), std::fabs(static_cast<float>(i) - 2.0f) / scale, 1e-5);
        for (float c : p[i]) {
            EXPECT_GE(c, -1.0f);
            EXPECT_LE(c, 1.0f);
        }
    }
    EXPECT_EQ(project_3d(items), p);

    // All equal: every coordinate 0. A short vector is no failure.
    auto same = project_3d(items_of({vs[0], vs[0], vs[0]}));
    for (const auto& x : same) EXPECT_EQ(x, (std::array<float, 3>{0, 0, 0}));
    auto shortv = project_3d(items_of({vs[0], vs[4], std::vector<float>(3, 1.0f)}));
    EXPECT_EQ(shortv.size(), 3u);
}

}  // namespace
}  // namespace tarnwick::wiki_space
