// The report made whenever a release of the rewrite key does not start a
// rewrite: a line in the log (INFO for a tap that was too short, with an
// analytics event; DEBUG otherwise), and in an end-to-end test run a count
// the test harness reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "gui/inline/modifier_poll.h"

namespace tarnwick::gui::inline_rewrite {

// "LeftAlt", "RightShift", ...: the key's name as the log spells it.
std::string modifier_debug_name(ModifierKey k);
// "none" or the code.
std::string chord_keycode_text(std::optional<std::uint16_t> code);

struct ReleaseReporting {
    bool e2e_mode = false;
    std::atomic<std::uint64_t>* suppressed = nullptr;  // raised in test mode only
    std::function<void(const std::string& event, const nlohmann::json& props)> analytics;
};

void report_suppressed_release(ModifierKey key, const TriggerOutcome& outcome, std::chrono::nanoseconds hold,
                               std::optional<std::uint16_t> chord_keycode, const ReleaseReporting& reporting);

}  // namespace tarnwick::gui::inline_rewrite
