// The feature tour: the fixed catalogue of features introduced to a new
// user, one nudge at a time, in tour order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::nudges {

struct FeatureTourEntry {
    std::string_view id;
    std::string_view page;
    std::string_view title;
    // May hold {tarnwick_key} and {dictation_key}, replaced by the display
    // code, and Markdown bold markers.
    std::string_view body;
    std::string_view button;
    std::optional<std::string_view> tutorial;
    std::uint32_t day;
};

// All entries, in tour order.
std::span<const FeatureTourEntry> feature_tour();
// The entry whose id equals `slug` exactly, or nullptr.
const FeatureTourEntry* feature_by_slug(std::string_view slug);

}  // namespace tarnwick::nudges
