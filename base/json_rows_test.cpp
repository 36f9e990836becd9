#include "base/json_rows.h"

#include <gtest/gtest.h>

namespace tarnwick::json_rows {
namespace {

using json = nlohmann::json;

std::vector<json> rows_with(std::initializer_list<json> counts) {
    std::vector<json> rows;
    int tag = 0;
    for (const auto& c : counts) {
        json row = {{"tag", tag++}};
        if (!c.is_discarded()) row["count"] = c;
        rows.push_back(row);
    }
    return rows;
}

std::vector<int> tags(const std::vector<json>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.is_object() && r.contains("tag") ? r["tag"].get<int>() : -1);
    return out;
}

TEST(SortRowsByCount, LargestFirstAndEqualCountsKeepTheirOrder) {
    struct Case {
        const char* name;
        std::vector<json> rows;
        std::vector<int> order;
    };
    std::vector<json> many;
    for (int i = 0; i < 25; ++i) many.push_back({{"tag", i}, {"count", i % 5}});
    std::vector<int> many_order;
    for (int c = 4; c >= 0; --c)
        for (int i = 0; i < 25; ++i)
            if (i % 5 == c) many_order.push_back(i);
    const Case cases[] = {
        {"counts 3 10 3 7", rows_with({3, 10, 3, 7}), {1, 3, 0, 2}},
        {"missing and text count sort as 0, between positive and negative",
         rows_with({-2, json(json::value_t::discarded), "9", 4, 1.5}),
         {3, 1, 2, 4, 0}},
        {"2^63 does not fit and sorts as 0", rows_with({json(9223372036854775808ull), 1}), {1, 0}},
        {"largest signed value is kept", rows_with({1, json(9223372036854775807ll)}), {1, 0}},
        {"twenty-five rows", many, many_order},
    };
    for (auto c : cases) {
        sort_rows_by_count(c.rows);
        EXPECT_EQ(tags(c.rows), c.order) << c.name;
    }
}

TEST(SortRowsByCount, NonObjectRowsSortAsZero) {
    std::vector<json> rows = {json::array({1}), {{"tag", 1}, {"count", 2}}, json(5), {{"tag", 3}, {"count", -1}}};
    sort_rows_by_count(rows);
    EXPECT_EQ(rows[0]["tag"], 1);
    EXPECT_EQ(rows[1], json::array({1}));
    EXPECT_EQ(rows[2], json(5));
    EXPECT_EQ(rows[3]["tag"], 3);
}

TEST(ActiveEvents, PicksActiveEventsInOrderReducedToFiveMembers) {
    json items = json::array();
    for (int i = 0; i < 7; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"kind", "thread"}, {"status", "active"}});
    items[2] = {{"id", "e2"}, {"kind", "event"}, {"status", "active"}, {"title", "Sync"}, {"participants", "Ann"},
                {"starts_at", 100}, {"summary", "dropped"}};
    items[4] = {{"id", 4}, {"kind", "event"}, {"status", "active"}, {"title", "Review"}, {"starts_at", nullptr}};
    items[5] = {{"id", "e5"}, {"kind", "event"}, {"status", "active"}, {"participants", json::array({"A", "B"})}};
    items[0] = {{"id", "case"}, {"kind", "Event"}, {"status", "active"}};
    items[1] = {{"id", "case2"}, {"kind", "event"}, {"status", "Active"}};
    items[6] = {{"id", "done"}, {"kind", "event"}, {"status", "done"}};

    auto got = active_events(items, 10);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (json{{"id", "e2"}, {"participants", "Ann"}, {"starts_at", 100}, {"status", "active"},
                            {"title", "Sync"}}));
    EXPECT_EQ(got[1], (json{{"id", 4}, {"participants", nullptr}, {"starts_at", nullptr}, {"status", "active"},
                            {"title", "Review"}}));
    EXPECT_EQ(got[2]["participants"], json::array({"A", "B"}));
    EXPECT_TRUE(got[2]["title"].is_null());
}

TEST(ActiveEvents, StopsAtTheLimitAndIgnoresWhatIsNotAList) {
    json items = json::array();
    for (int i = 0; i < 12; ++i) items.push_back({{"id", i}, {"kind", "event"}, {"status", "active"}});
    auto got = active_events(items, 10);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.back()["id"], 9);
    EXPECT_TRUE(active_events(json(nullptr), 10).empty());
    EXPECT_TRUE(active_events(json{{"items", items}}, 10).empty());
    EXPECT_TRUE(active_events(json::array({1, "x", nullptr}), 10).empty());
}

}  // namespace
}  // namespace tarnwick::json_rows
