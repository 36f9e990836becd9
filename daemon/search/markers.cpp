#include "daemon/search/markers.h"

#include <nlohmann/json.hpp>

namespace tarnwick {

std::atomic<std::int64_t> storage_stalled_since{0};

bool mark_storage_stalled(const Clock& clock) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    std::int64_t expected = 0;
    return storage_stalled_since.compare_exchange_strong(expected, now);
}

}  // namespace tarnwick

namespace tarnwick::nudges {

std::string feature_tour_metadata(const TourStep& s) {
    nlohmann::json j = {{"tour_step", s.step}, {"tour_day", s.day}, {"page", s.page}, {"cta_label", s.cta_label}};
    if (s.feature_slug) j["feature_slug"] = *s.feature_slug;
    return j.dump();
}

}  // namespace tarnwick::nudges
