// The feature tour (seven steps over three weeks after it is armed), the
// feature discovery catalogue, and the scheduler's questions about them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/assistant/nudges.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::nudges {

using TourStep = FeatureTourEntry;

inline constexpr const char* kTourSinceKey = "feature_tour_since";
inline constexpr const char* kIntroSinceKey = "feature_intro_since";
inline constexpr std::int64_t kGlowSeconds = 172800;

Result<std::optional<std::int64_t>> feature_tour_since(db::Connection& c);

struct DeliveredStep {
    std::string step;
    std::int64_t delivered_at = 0;
};
Result<std::vector<DeliveredStep>> delivered_tour_steps(db::Connection& c, bool include_test);

struct NextStep {
    std::int64_t armed_at = 0;
    const TourStep* step = nullptr;  // null: every step taken
};
// None while the tour is not armed.
Result<std::optional<NextStep>> next_tour_step(db::Connection& c);
std::int64_t tour_step_due_at(std::int64_t armed_at, std::uint32_t day);
Result<bool> tour_nudge_created_since(db::Connection& c, std::int64_t since);

struct TourStepReadiness {
    const TourStep* step = nullptr;  // set for Due
    std::int64_t at = 0;
    std::string reason;  // for NotDue
    bool due() const { return step != nullptr; }
};
Result<TourStepReadiness> tour_step_readiness(db::Connection& c, std::int64_t now);

// GET /feature-tour.
Result<nlohmann::json> feature_tour_state(db::Connection& c, std::int64_t now);

struct ArmResult {
    std::int64_t armed_at = 0;
    bool newly_armed = false;
};
Result<ArmResult> arm_feature_tour(db::Connection& c, std::int64_t now);

// The feature discovery catalogue.
enum class UsageMeasure { user_chat_turns, inline_rewrites_beyond_edits, edits, voice_notes, mcp_calls };
struct FeatureEntry {
    std::string_view id;
    std::string_view name;
    std::string_view release_note;
    std::string_view description;
    std::optional<std::string_view> shipped_in;
    UsageMeasure usage;
};
std::span<const FeatureEntry> feature_catalogue();
const FeatureEntry* feature_entry(std::string_view id);
Result<std::int64_t> feature_usage(db::Connection& c, const FeatureEntry& e);

}  // namespace tarnwick::nudges
