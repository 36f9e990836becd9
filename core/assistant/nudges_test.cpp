#include "core/assistant/nudges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::nudges {
namespace {

// The tour as the catalogue hands it out: the order is the order in which the
// features are introduced, so a reordered or renamed entry is a fault.
TEST(FeatureTour, CatalogueOrderPagesDaysAndTutorials) {
    struct Expected {
        std::string_view id, page;
        std::uint32_t day;
        std::optional<std::string_view> tutorial;
    };
    const Expected expected[] = {
        {"write-anywhere", "rewrite", 1, "inline-rewrite-tutorial"},
        {"edit-mode", "editmode", 3, "edit-mode-tutorial"},
        {"dictation", "dictation", 5, "voice-tutorial"},
        {"ask-memory", "aquarium", 8, "aquarium-tutorial"},
        {"timeline", "timeline", 11, std::nullopt},
        {"reminders", "reminders", 18, std::nullopt},
        {"mcp", "mcp", 21, "mcp-tutorial"},
    };
    const auto tour = feature_tour();
    ASSERT_EQ(tour.size(), std::size(expected));
    for (std::size_t i = 0; i < tour.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(tour[i].id, expected[i].id);
        EXPECT_EQ(tour[i].page, expected[i].page);
        EXPECT_EQ(tour[i].day, expected[i].day);
        EXPECT_EQ(tour[i].tutorial, expected[i].tutorial);
        EXPECT_FALSE(tour[i].title.empty());
        EXPECT_FALSE(tour[i].body.empty());
        EXPECT_FALSE(tour[i].button.empty());
        // Only the keyboard features name the product's key; only dictation
        // names the dictation key.
        const bool product_key = tour[i].body.find("{tarnwick_key}") != std::string_view::npos;
        const bool dictation_key = tour[i].body.find("{dictation_key}") != std::string_view::npos;
        EXPECT_EQ(product_key, tour[i].id == "write-anywhere" || tour[i].id == "edit-mode");
        EXPECT_EQ(dictation_key, tour[i].id == "dictation");
    }
}

// A lookup compares the whole id exactly and returns the catalogue's own
// entry, not a copy.
TEST(FeatureTour, LookupIsExactAndPointsIntoTheCatalogue) {
    const auto tour = feature_tour();
    for (const auto& e : tour) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(feature_by_slug(e.id), &e);
    }
    for (const char* slug : {"MCP", "edit mode", "write-anywhere ", " timeline", "dictatio", ""}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(feature_by_slug(slug), nullptr);
    }
}

}  // namespace
}  // namespace tarnwick::nudges
