#include "core/assistant/nudges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace tarnwick::nudges {
namespace {

TEST(FeatureTour, LookupIsExact) {
    struct Case {
        const char* slug;
        bool found;
    };
    for (const auto& c : {Case{"mcp", true}, Case{"timeline", true}, Case{"MCP", false},
                          Case{"edit mode", false}, Case{"write-anywhere ", false}, Case{"", false}}) {
        SCOPED_TRACE(c.slug);
        const auto* e = feature_by_slug(c.slug);
        EXPECT_EQ(e != nullptr, c.found);
        if (e) {
            EXPECT_EQ(e->id, c.slug);
        }
    }
    ASSERT_NE(feature_by_slug("reminders"), nullptr);
    EXPECT_FALSE(feature_by_slug("reminders")->tutorial.has_value());
    EXPECT_FALSE(feature_by_slug("timeline")->tutorial.has_value());
    EXPECT_EQ(feature_by_slug("dictation")->tutorial, "voice-tutorial");
}

// The nudge store picks the first entry, in catalogue order, not yet shown.
std::string next_feature(const std::set<std::string>& shown) {
    for (const auto& e : feature_tour())
        if (!shown.contains(std::string(e.id))) return std::string(e.id);
    return {};
}

TEST(FeatureTour, OrderDrivesTheNextFeature) {
    EXPECT_EQ(next_feature({"write-anywhere", "edit-mode"}), "dictation");
    EXPECT_EQ(next_feature({"edit-mode"}), "write-anywhere");
    const auto tour = feature_tour();
    ASSERT_EQ(tour.size(), 7u);
    EXPECT_TRUE(std::is_sorted(tour.begin(), tour.end(),
                               [](const auto& a, const auto& b) { return a.day < b.day; }));
    for (const auto& e : tour) {
        const bool key = e.body.find("{tarnwick_key}") != std::string_view::npos;
        EXPECT_EQ(key, e.id == "write-anywhere" || e.id == "edit-mode") << e.id;
    }
}

}  // namespace
}  // namespace tarnwick::nudges
