// Small process-wide records read by the API and diagnostics: the storage
// stall marker, and the metadata carried by feature-tour nudges.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/clock.h"

namespace tarnwick {

// 0 while storage is healthy, else the Unix second the current stall was
// first seen. The capture pipeline clears it (exchange with 0) on the first
// commit that succeeds again.
extern std::atomic<std::int64_t> storage_stalled_since;

// Marks the start of a stall: true only for the call that set the marker.
bool mark_storage_stalled(const Clock& clock);

}  // namespace tarnwick

namespace tarnwick::nudges {

struct TourStep {
    std::string step;
    std::string page;
    std::string cta_label;
    std::optional<std::string> feature_slug;
    std::uint32_t day = 0;
};

// Compact JSON object: tour_step, tour_day, page, cta_label, and
// feature_slug only when the step has one.
std::string feature_tour_metadata(const TourStep& s);

}  // namespace tarnwick::nudges
