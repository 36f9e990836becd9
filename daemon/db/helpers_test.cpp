#include "daemon/db/helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

TEST(Helpers, RecentOutputRowsReadOptionalsAndFailOnNullTimes) {
    testing::TempDir dir;
    auto c = Connection::open(dir / "h.db");
    testing::exec(*c, "CREATE TABLE o(app TEXT, output TEXT, sent_text TEXT, send_grade TEXT, sent_at INTEGER, "
                      "created_at INTEGER, verdict TEXT); INSERT INTO o VALUES ('a','x',NULL,NULL,NULL,5,NULL), "
                      "('b','y','sent','verbatim',7,6,'kept')");
    auto st = c->prepare("SELECT * FROM o ORDER BY created_at");
    auto rows = read_recent_output_rows(*st);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_FALSE((*rows)[0].sent_at.has_value());
    EXPECT_EQ((*rows)[1].sent_at, 7);
    EXPECT_EQ((*rows)[1].verdict, "kept");
    testing::exec(*c, "INSERT INTO o VALUES ('c','z',NULL,NULL,NULL,NULL,NULL)");
    auto st2 = c->prepare("SELECT * FROM o ORDER BY created_at");
    EXPECT_FALSE(read_recent_output_rows(*st2).has_value());
}

TEST(Helpers, UniqueMatchesStripAndPunctuation) {
    std::vector<wiki::WikiPageMatch> out;
    wiki::push_unique_match({"me"}, out, {"me", "a@x", "email"});
    wiki::push_unique_match({"me"}, out, {"ann", "a@x", "email"});
    wiki::push_unique_match({"me"}, out, {"ann", "Ann", "name"});
    wiki::push_unique_match({"me"}, out, {"Ann", "Ann", "name"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].matched_by, "email");
    auto j = nlohmann::json::parse(
        R"({"a":[{"navigation_only":1,"k":{"historical_summaries_for_navigation":[],"x":2}}],"b":{"navigation_only":true}})");
    nudges::strip_navigation_members(j);
    EXPECT_EQ(j.dump(), R"({"a":[{"k":{"x":2}}],"b":{}})");
    for (char32_t c : {U',', U')', U'`', U'<', U'}'}) EXPECT_TRUE(clipboard::is_edge_punctuation(c));
    for (char32_t c : {U':', U'!', U'?', U'-', U'a'}) EXPECT_FALSE(clipboard::is_edge_punctuation(c));
}

}  // namespace
}  // namespace tarnwick::db
