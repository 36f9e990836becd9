#include "gui/inline/release_report.h"

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/log.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& release_inline_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}
const auto& release_e2e_log() {
    static const auto l = log::get("tarnwick_lib::e2e");
    return l;
}

}  // namespace

std::string modifier_debug_name(ModifierKey k) {
    static constexpr std::array<const char*, kModifierCount> names{
        "Fn", "LeftAlt", "RightAlt", "LeftSuper", "RightSuper",
        "LeftShift", "RightShift", "LeftControl", "RightControl"};
    return names[static_cast<std::size_t>(k)];
}

std::string chord_keycode_text(std::optional<std::uint16_t> code) {
    return debug_text(code);
}

void report_suppressed_release(ModifierKey key, const TriggerOutcome& outcome, std::chrono::nanoseconds hold,
                               std::optional<std::uint16_t> chord_keycode, const ReleaseReporting& r) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(hold);
    const auto hold_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                         static_cast<std::uint64_t>((hold - secs).count()) / 1000000;
    if (r.e2e_mode) {
        if (r.suppressed) r.suppressed->fetch_add(1);
        release_e2e_log().info("e2e: release suppressed {}", outcome_name(outcome));
    }
    if (outcome.kind == TriggerOutcome::Kind::TooShort) {
        const std::string trigger(modifier_json_name(key));
        release_inline_log().info("inline trigger: suppressed {} tap on {} (hold {} ms, chord_keycode={})", "too_short",
                                  trigger, hold_ms, chord_keycode_text(chord_keycode));
        if (r.analytics)
            r.analytics("inline_trigger_suppressed",
                        nlohmann::json{{"trigger", trigger},
                                       {"reason", "too_short"},
                                       {"hold_ms", hold_ms},
                                       {"chord_keycode", chord_keycode ? nlohmann::json(*chord_keycode) : nlohmann::json()}});
        return;
    }
    release_inline_log().debug("inline trigger: suppressed {} release ({}, hold {} ms, chord_keycode={})",
                               modifier_debug_name(key), outcome_name(outcome), hold_ms,
                               chord_keycode_text(chord_keycode));
}

}  // namespace tarnwick::gui::inline_rewrite
