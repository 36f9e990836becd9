// Reading the workflow recorder's reply.
#include <gtest/gtest.h>

#include "daemon/workflow/workflow_reply.h"

namespace tarnwick::workflow {
namespace {

TEST(RecorderReply, ReadsObjectsAndArraysWithDefaults) {
    auto only = read_proposal(R"( {"name": "Weekly report", "notes": {"x": 1}} )");
    ASSERT_TRUE(only.has_value()) << only.error().to_string();
    EXPECT_EQ(only->name, "Weekly report");
    EXPECT_TRUE(only->excerpt.empty());
    EXPECT_TRUE(only->apps.empty());
    EXPECT_EQ(only->confidence, 0.0);
    EXPECT_TRUE(only->body.empty());

    auto full = read_proposal(
        R"({"body": [{"heading": "Steps", "items": ["a", "b"], "extra": 1}, ["Output"]],
            "frequency": "weekly", "apps": ["Mail"], "confidence": 0.75, "name": "N", "excerpt": "E"})");
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->frequency_label, "weekly");
    EXPECT_EQ(full->apps, (std::vector<std::string>{"Mail"}));
    ASSERT_EQ(full->body.size(), 2u);
    EXPECT_EQ(full->body[0].items, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->body[1].heading, "Output");
    EXPECT_TRUE(full->body[1].items.empty());

    auto arr = read_proposal(R"(["N", "E", ["App"]])");
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->apps, (std::vector<std::string>{"App"}));
    EXPECT_TRUE(arr->frequency_label.empty());
}

TEST(RecorderReply, RejectsBadReplies) {
    const char* cases[] = {
        R"({"excerpt": "no name"})",
        R"({"name": "N", "frequency": "a", "frequency_label": "b"})",
        R"({"name": "N", "name": "M"})",
        R"({"name": "N", "body": [{"items": []}]})",
        R"({"name": "N", "body": [{"heading": "H", "heading": "I"}]})",
        R"({"name": 5})",
        R"({"name": "N", "confidence": "high"})",
        R"({"name": "N"} trailing)",
        R"([])",
        R"(["N", "", [], "", 0, [], "seventh"])",
        "not json",
    };
    for (const char* c : cases) EXPECT_FALSE(read_proposal(c).has_value()) << c;
    auto dup = read_proposal(R"({"name": "N", "frequency": "a", "frequency_label": "b"})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().message().find("frequency_label"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::workflow

namespace tarnwick::workflow {
namespace {

TEST(OrderTimeline, MillisecondOrderStableForEqualTimes) {
    using E = TimelineEntry;
    std::vector<E> t = {E::event(0, 10'001), E::snapshot(0, 10), E::event(1, 9'999), E::snapshot(1, 5),
                        E::event(2, 5'000), E::snapshot(2, 5), E::event(3, 10'000)};
    order_timeline(t);
    const std::vector<E> want = {E::snapshot(1, 5), E::event(2, 5'000), E::snapshot(2, 5), E::event(1, 9'999),
                                 E::snapshot(0, 10), E::event(3, 10'000), E::event(0, 10'001)};
    EXPECT_EQ(t, want);
    // A capture time too large for milliseconds still sorts last, not wrapped.
    std::vector<E> big = {E::snapshot(0, std::numeric_limits<std::int64_t>::max()), E::event(0, 0)};
    order_timeline(big);
    EXPECT_EQ(big[0], E::event(0, 0));
}

}  // namespace
}  // namespace tarnwick::workflow
