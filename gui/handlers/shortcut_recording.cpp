#include "gui/handlers/shortcut_recording.h"

#include <vector>

namespace tarnwick::gui::handlers {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecordingLimit = 8s;
constexpr auto kPassPause = 16ms;

bool any_recordable_down(const KeyPoller& keys) {
    for (auto vk : recordable_keys())
        if (keys.is_down(vk)) return true;
    return false;
}

bool timed_out(const KeyPoller& keys, std::chrono::steady_clock::time_point start) {
    return keys.now() - start >= kRecordingLimit;
}

}  // namespace

std::span<const platform::Key> recordable_keys() { return platform::typing_keys(); }

nlohmann::ordered_json chord_json(const ShortcutChord& c) {
    nlohmann::ordered_json j;
    j["meta"] = c.meta;
    j["shift"] = c.shift;
    j["alt"] = c.alt;
    j["control"] = c.control;
    j["key"] = c.key;
    return j;
}

std::optional<std::string> current_chord_key(const KeyPoller& keys) {
    for (char c = 'a'; c <= 'z'; ++c)
        if (keys.is_down(platform::key_of_char(c))) return std::string(1, c);
    for (char c = '0'; c <= '9'; ++c)
        if (keys.is_down(platform::key_of_char(c))) return std::string(1, c);
    return std::nullopt;
}

std::expected<ShortcutChord, std::string> poll_chord(const KeyPoller& keys) {
    const auto start = keys.now();
    // A letter or digit already down is never the chord's key in this run.
    const auto initial = current_chord_key(keys);
    bool held = any_recordable_down(keys);
    for (bool first = true;; first = false) {
        if (!first) keys.sleep(kPassPause);
        if (timed_out(keys, start)) return std::unexpected("shortcut chord recording timed out");
        if (auto k = current_chord_key(keys); k && k != initial) {
            ShortcutChord c;
            using platform::Key;
            c.meta = keys.is_down(Key::left_super) || keys.is_down(Key::right_super);
            c.shift = keys.is_down(Key::shift);
            c.alt = keys.is_down(Key::alt);
            c.control = keys.is_down(Key::control);
            if (!c.meta && !c.shift && !c.alt && !c.control)
                return std::unexpected("shortcut chord needs at least one modifier");
            c.key = *k;
            return c;
        }
        bool down = false;
        for (auto vk : recordable_keys()) {
            if (keys.is_down(vk)) {
                down = true;
                break;
            }
        }
        if (!down) {
            held = false;
            continue;
        }
        if (held) continue;
        held = true;
        // A letter or digit pressed between the two looks is taken next pass.
        if (!current_chord_key(keys)) return std::unexpected("unsupported shortcut chord key");
    }
}

std::expected<std::string, std::string> poll_modifier(const KeyPoller& keys) {
    const auto start = keys.now();
    std::array<bool, kModifierKeys.size()> snapshot{};
    for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
        snapshot[i] = kModifierKeys[i].key != platform::Key::none && keys.is_down(kModifierKeys[i].key);
    bool held = any_recordable_down(keys);
    for (;;) {
        if (timed_out(keys, start)) return std::unexpected("modifier recording timed out");
        bool down = false;
        for (auto vk : recordable_keys()) {
            if (keys.is_down(vk)) {
                down = true;
                break;
            }
        }
        if (down && !held) return std::unexpected("unsupported modifier recording key");
        held = down;
        for (std::size_t i = 0; i < kModifierKeys.size(); ++i) {
            const auto& m = kModifierKeys[i];
            if (m.key != platform::Key::none && !snapshot[i] && keys.is_down(m.key)) return std::string(m.name);
        }
        keys.sleep(kPassPause);
    }
}

void register_shortcut_recording(CommandTable& table, std::function<Result<KeyPoller>()> keyboard,
                                 std::shared_ptr<RecordingFlags> flags) {
    // The flags are raised before the poll and handed back whatever it gave,
    // so a failed recording silences the rewrite key like a successful one.
    auto record = [keyboard, flags](auto poll) -> Result<nlohmann::json> {
        auto keys = TW_TRY(keyboard());
        flags->recording.exchange(true);
        auto r = poll(keys);
        flags->recording.exchange(false);
        flags->ended.exchange(true);
        if (!r) return fail(r.error());
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, ShortcutChord>) return nlohmann::json(chord_json(*r));
        else return nlohmann::json(*r);
    };
    register_command(table, "record_shortcut_chord", [record](const nlohmann::json&, CommandContext&) {
        return record([](const KeyPoller& k) { return poll_chord(k); });
    });
    register_command(table, "record_modifier_key", [record](const nlohmann::json&, CommandContext&) {
        return record([](const KeyPoller& k) { return poll_modifier(k); });
    });
}

}  // namespace tarnwick::gui::handlers
