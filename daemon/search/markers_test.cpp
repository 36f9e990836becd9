// Storage stall marker and feature-tour metadata.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/search/markers.h"

namespace tarnwick {
namespace {

TEST(StorageStall, OnlyTheFirstFailureOfAStallMarksIt) {
    storage_stalled_since = 0;
    ManualClock clock;
    const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    EXPECT_TRUE(mark_storage_stalled(clock));
    EXPECT_EQ(storage_stalled_since.load(), t0);
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(mark_storage_stalled(clock));
    EXPECT_EQ(storage_stalled_since.load(), t0);
    // Cleared by a successful commit: the next failure starts a new stall.
    EXPECT_EQ(storage_stalled_since.exchange(0), t0);
    EXPECT_TRUE(mark_storage_stalled(clock));
    EXPECT_EQ(storage_stalled_since.load(), t0 + 30);
    storage_stalled_since = 0;
}

TEST(FeatureTourMetadata, WritesTheStepAndOmitsAMissingSlug) {
    auto with = nlohmann::json::parse(nudges::feature_tour_metadata(
        {.step = "s\"1", .page = "search", .cta_label = "Try \"it\"", .feature_slug = "deep-search", .day = 2}));
    EXPECT_EQ(with, (nlohmann::json{{"tour_step", "s\"1"}, {"tour_day", 2}, {"page", "search"},
                                    {"cta_label", "Try \"it\""}, {"feature_slug", "deep-search"}}));
    const std::string text = nudges::feature_tour_metadata({.step = "a", .page = "p", .cta_label = "c"});
    EXPECT_EQ(text.find(' '), std::string::npos);  // compact
    auto without = nlohmann::json::parse(text);
    EXPECT_EQ(without.size(), 4u);
    EXPECT_FALSE(without.contains("feature_slug"));
    EXPECT_TRUE(without["tour_day"].is_number_unsigned());
    EXPECT_EQ(without["tour_day"], 0);
}

}  // namespace
}  // namespace tarnwick
