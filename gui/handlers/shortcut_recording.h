// Recording the keys of a shortcut by pressing them: a chord (modifiers
// with a letter or digit) or one side-specific modifier key, watched on the
// physical keyboard for up to 8 seconds. While a recording runs, and until
// its modifiers are released, the program's own key triggers stand still.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::handlers {

// What a recorder reads of the keyboard, by virtual-key code.
struct KeyPoller {
    std::function<bool(std::uint16_t vk)> is_down;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct ShortcutChord {
    bool meta = false;
    bool shift = false;
    bool alt = false;
    bool control = false;
    std::string key;  // one of a..z, 0..9
    bool operator==(const ShortcutChord&) const = default;
};
// {"meta","shift","alt","control","key"} in that order.
nlohmann::ordered_json chord_json(const ShortcutChord& c);

// The side-specific modifier keys the settings can name, in their order,
// with the key watched for each (none for "fn").
struct ModifierKeyName {
    std::string_view name;
    std::optional<std::uint16_t> vk;
};
inline constexpr std::array<ModifierKeyName, 9> kModifierKeys{{
    {"fn", std::nullopt},
    {"left_option", 0xA4},
    {"right_option", 0xA5},
    {"left_command", 0x5B},
    {"right_command", 0x5C},
    {"left_shift", 0xA0},
    {"right_shift", 0xA1},
    {"left_control", 0xA2},
    {"right_control", 0xA3},
}};

// The keys both recorders notice besides modifiers, in ascending order.
std::span<const std::uint16_t> recordable_keys();

// The first letter (A..Z) and else digit (0..9) that is down, lower-cased.
std::optional<std::string> current_chord_key(const KeyPoller& keys);

std::expected<ShortcutChord, std::string> poll_chord(const KeyPoller& keys);
std::expected<std::string, std::string> poll_modifier(const KeyPoller& keys);

// Read without a lock by the rewrite and dictation keys.
struct RecordingFlags {
    std::atomic<bool> recording{false};
    // A recording ended and its modifiers may still be held.
    std::atomic<bool> ended{false};
};

// record_shortcut_chord and record_modifier_key. `keyboard` gives the
// keyboard of this session, or the error when there is none.
void register_shortcut_recording(CommandTable& table, std::function<Result<KeyPoller>()> keyboard,
                                 std::shared_ptr<RecordingFlags> flags);

}  // namespace tarnwick::gui::handlers
