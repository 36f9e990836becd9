// Indexing jobs on the blocking pool.
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "daemon/db/test_support.h"
#include "daemon/search/jobs.h"
#include "daemon/search/test_model.h"

namespace tarnwick::search {
namespace {

TEST(IndexJobs, AddNewKeysReplaceChangedOnesAndGoOnAfterFailures) {
    db::testing::TempDir dir;
    search::vector::testing::write_model(dir / "model");
    auto v = search::vector::new_index();
    ASSERT_TRUE(v.has_value());
    v->install_embedder(*search::vector::StaticEmbedder::load(dir / "model"));
    const std::string alpha = "alpha alpha alpha alpha alpha alpha";
    const std::string budget = "budget budget budget budget budget budget";
    BlockingPool pool(2);
    index_batch(pool, *v, {});
    index_batch(pool, *v,
                {{"a", alpha, true},
                 {"a", budget, true},      // already present: add fails, job goes on
                 {"tiny", "alpha", true},  // under 32 characters: not indexed
                 {"b", alpha, true},
                 {"b", budget, false}});   // changed text replaces the vector
    index_one(pool, *v, {"c", budget, true});
    pool.join();
    EXPECT_EQ(v->size(), 3u);
    auto near_alpha = search::vector::search(*v, alpha, 1);
    ASSERT_TRUE(near_alpha.has_value());
    ASSERT_EQ(near_alpha->size(), 1u);
    EXPECT_EQ((*near_alpha)[0].first, "a");  // a kept its first vector
    auto near_budget = search::vector::search(*v, budget, 3);
    ASSERT_TRUE(near_budget.has_value());
    ASSERT_EQ(near_budget->size(), 3u);
    EXPECT_EQ((*near_budget)[2].first, "a");  // b and c point along budget
}

}  // namespace
}  // namespace tarnwick::search
