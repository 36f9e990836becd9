// Reshaping daemon replies for the language model: the chat excerpt cap on
// recent activity, one activity row as a short text block, and shortcut
// keys in words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::client {

// Excerpts over 1500 characters are cut, with a note naming get_snapshots.
nlohmann::json cap_excerpts_for_chat(nlohmann::json reply);

// One recent-activity row as a numbered block; `excerpt_limit` 0 leaves the
// excerpt out. `strip_chrome` removes interface lines from the excerpt.
std::string activity_row_text(const nlohmann::json& row, std::uint64_t number, std::uint64_t excerpt_limit,
                              const std::function<std::string(std::string_view)>& strip_chrome = {});

struct ModifierKeyInfo {
    std::string_view id, label;
};
// The nine keys that can start a rewrite or dictation, by index 0..8.
ModifierKeyInfo modifier_key(std::size_t index);
inline constexpr std::size_t kDefaultModifierKey = 6;  // right Shift

struct ShortcutChord {
    std::string key;
    bool win = false, ctrl = false, alt = false, shift = false;
};
// "Ctrl+Shift+K", "G", "Alt".
std::string chord_text(const ShortcutChord& chord);

}  // namespace tarnwick::gui::client
