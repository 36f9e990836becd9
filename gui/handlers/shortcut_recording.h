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
#include "platform/input.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::handlers {

// What a recorder reads of the keyboard.
struct KeyPoller {
    std::function<bool(platform::Key key)> is_down;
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
    platform::Key key;
};
inline constexpr std::array<ModifierKeyName, 9> kModifierKeys{{
    {"fn", platform::kModifierRow[0]},
    {"left_option", platform::kModifierRow[1]},
    {"right_option", platform::kModifierRow[2]},
    {"left_command", platform::kModifierRow[3]},
    {"right_command", platform::kModifierRow[4]},
    {"left_shift", platform::kModifierRow[5]},
    {"right_shift", platform::kModifierRow[6]},
    {"left_control", platform::kModifierRow[7]},
    {"right_control", platform::kModifierRow[8]},
}};

// The keys both recorders notice besides modifiers, in ascending order.
std::span<const platform::Key> recordable_keys();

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
