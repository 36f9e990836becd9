// The OR form ranked over the rows of its rarer words gives exactly the rows,
// in exactly the order, of the plain OR query over every row, on a store of
// generated prose where most queries hold words found in nearly every row.
#include <gtest/gtest.h>

#include <set>

#include "daemon/search/hit.h"
#include "daemon/search/lexical.h"
#include "daemon/search/or_form.h"
#include "daemon/search/wiki_fixture.h"
#include "testing/corpus.h"

namespace tarnwick::search {
namespace {

constexpr std::uint64_t kSeed = 23;
constexpr std::size_t kRows = 1200;

std::vector<std::string> queries() {
    auto q = tarnwick::testing::corpus_queries(kSeed, kRows, 40);
    std::vector<std::string> out = q.phrases;
    for (std::size_t i = 0; i + 1 < q.common.size(); i += 2) out.push_back(q.common[i] + " the " + q.common[i + 1]);
    for (std::size_t i = 0; i + 2 < q.common.size(); i += 3)
        out.push_back(q.common[i] + " " + q.common[i + 1] + " " + q.common[i + 2]);
    for (std::size_t i = 0; i < 8; ++i) out.push_back("of " + q.rare[i] + " and");
    // Repeated phrases, a phrase without a word, a phrase found nowhere.
    out.insert(out.end(), {"the the of", "the \u2014 and", "of zzqqxx", "and of the to a in"});
    return out;
}

TEST(OrForm, SameRowsInTheSameOrderAsThePlainOr) {
    testing::WikiStore s;
    s.generated(kSeed, kRows);
    const auto qs = queries();
    struct Case {
        const char* name;
        std::int64_t limit;
        enum { from_and, none, too_high, zero } floor;
    };
    const Case cases[] = {
        {"floor from the AND form, a page of 40", 40, Case::from_and},
        {"floor from the AND form, a page of 5", 5, Case::from_and},
        {"no floor", 40, Case::none},
        {"a floor no row reaches", 20, Case::too_high},
        {"a floor of zero", 20, Case::zero},
    };
    std::set<OrRanking> every_way;
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        for (const auto& k : cases) {
            std::set<OrRanking> ways;
            for (const auto& q : qs) {
                const std::string match = fts_match_text(q);
                std::vector<std::string> want;
                for (auto& h : TW_TRY(bm25::search_engine_sorted(c, or_text(match), k.limit))) want.push_back(h.snapshot_id);
                std::optional<double> floor;
                RankedPage and_page;
                if (k.floor == Case::from_and) {
                    auto both = TW_TRY(bm25::search(c, match, k.limit));
                    if (static_cast<std::int64_t>(both.size()) == k.limit) floor = both.back().score;
                    for (auto& h : both) and_page.emplace_back(h.snapshot_id, h.score);
                } else if (k.floor == Case::too_high) {
                    floor = 1e9;
                } else if (k.floor == Case::zero) {
                    floor = 0.0;
                }
                const auto got =
                    TW_TRY(or_form_ids(c, match, floor, k.limit, k.floor == Case::from_and ? &and_page : nullptr));
                EXPECT_EQ(got.ids, want) << k.name << ": " << q;
                ways.insert(got.how);
            }
            // The narrowing itself must have been exercised, not only the
            // plain query it falls back to.
            every_way.insert(ways.begin(), ways.end());
            if (k.floor == Case::zero) {
                // A floor of zero proves nothing: only the ranking that needs
                // no floor may narrow.
                ways.erase(OrRanking::heavier_rows);
                EXPECT_EQ(ways, std::set<OrRanking>{OrRanking::every_row}) << k.name;
            }
        }
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(every_way.count(OrRanking::rarer_rows));
    EXPECT_TRUE(every_way.count(OrRanking::phrase_sets));
    EXPECT_TRUE(every_way.count(OrRanking::heavier_rows));
}

TEST(OrForm, OneWordAndNoMatch) {
    testing::WikiStore s;
    s.snapshot("a", "budget report for march");
    s.snapshot("b", "the budget alone");
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        const auto one = TW_TRY(or_form_ids(c, fts_match_text("budget"), std::nullopt, 10));
        std::vector<std::string> want;
        for (auto& h : TW_TRY(bm25::search_engine_sorted(c, fts_match_text("budget"), 10))) want.push_back(h.snapshot_id);
        EXPECT_EQ(one.ids, want);
        EXPECT_EQ(one.ids.size(), 2u);
        EXPECT_EQ(one.how, OrRanking::every_row);
        const auto none = TW_TRY(or_form_ids(c, fts_match_text("nothing here"), 1.0, 10));
        EXPECT_TRUE(none.ids.empty());
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

}  // namespace
}  // namespace tarnwick::search
