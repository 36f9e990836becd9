// The keys that start an inline rewrite or a dictation, as the pages choose
// them: the rewrite modifier key and its switch, the fallback chord and its
// switch, a second modifier key, and the dictation key. The host keeps them
// in memory only (the pages store the user's choices and send them again at
// every start); the key watchers read them lock-free on every poll.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "gui/commands/command.h"
#include "gui/inline/fallback_chord.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui::shortcut_keys {

// One key of the modifier row, by code 0 to 8 (the key each code watches
// is platform::kModifierRow's).
struct ModifierKey {
    std::string_view name;
};
inline constexpr std::array<ModifierKey, 9> kModifierKeys{{
    {"fn"},
    {"left_option"},    // left Alt
    {"right_option"},   // right Alt (AltGr)
    {"left_command"},   // left Super
    {"right_command"},  // right Super
    {"left_shift"},
    {"right_shift"},
    {"left_control"},
    {"right_control"},
}};
inline constexpr std::uint8_t kRightShift = 6;
inline constexpr std::uint8_t kLeftControl = 7;
inline constexpr std::uint64_t kUnset = ~std::uint64_t{0};

// The code of an exact (lower-case) key name.
std::optional<std::uint8_t> modifier_code(std::string_view name);

struct KeyState {
    std::atomic<bool> chord_enabled{true};
    std::atomic<bool> modifier_enabled{true};
    // A code 0 to 8, or kUnset (read as right Shift).
    std::atomic<std::uint64_t> modifier_key{kUnset};
    std::atomic<std::uint8_t> second_modifier_key{kLeftControl};

    // The rewrite modifier key's code, unset read as right Shift.
    std::uint8_t effective_modifier_key() const;
};

// Reads the fallback chord as pages send it: an object with `meta`, `shift`,
// `alt`, `control` and `key` (absent fields take the default chord's), or an
// array of up to five of those values in that order.
Result<ShortcutChord> decode_chord(const nlohmann::json& value, const CommandContext& ctx);
nlohmann::json chord_json(const ShortcutChord& chord);

struct Deps {
    std::shared_ptr<KeyState> keys;
    std::shared_ptr<FallbackChord> chord;
    std::shared_ptr<transcription::DictationSwitch> dictation;
    // An analytics event, fire and forget.
    std::function<void(const std::string& name, const nlohmann::json& props)> capture_event;
};

void register_shortcut_key_commands(CommandTable& table, Deps deps);

}  // namespace tarnwick::gui::shortcut_keys
