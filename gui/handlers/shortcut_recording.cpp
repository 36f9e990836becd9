#include "gui/handlers/shortcut_recording.h"

#include <vector>

namespace tarnwick::gui::handlers {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecordingLimit = 8s;
constexpr auto kPassPause = 16ms;

std::vector<std::uint16_t> make_recordable_keys() {
    std::vector<std::uint16_t> k{0x08, 0x09, 0x0C, 0x0D, 0x1B};
    for (std::uint16_t v = 0x20; v <= 0x39; ++v) k.push_back(v);
    for (std::uint16_t v = 0x41; v <= 0x5A; ++v) k.push_back(v);
    for (std::uint16_t v = 0x60; v <= 0x7B; ++v) k.push_back(v);
    for (std::uint16_t v = 0xBA; v <= 0xC0; ++v) k.push_back(v);
    for (std::uint16_t v = 0xDB; v <= 0xDE; ++v) k.push_back(v);
    k.push_back(0xE2);
    return k;
}

bool any_recordable_down(const KeyPoller& keys) {
    for (auto vk : recordable_keys())
        if (keys.is_down(vk)) return true;
    return false;
}

bool timed_out(const KeyPoller& keys, std::chrono::steady_clock::time_point start) {
    return keys.now() - start >= kRecordingLimit;
}

}  // namespace

std::span<const std::uint16_t> recordable_keys() {
    static const std::vector<std::uint16_t> k = make_recordable_keys();
    return k;
}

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
    for (std::uint16_t vk = 0x41; vk <= 0x5A; ++vk)
        if (keys.is_down(vk)) return std::string(1, static_cast<char>('a' + (vk - 0x41)));
    for (std::uint16_t vk = 0x30; vk <= 0x39; ++vk)
        if (keys.is_down(vk)) return std::string(1, static_cast<char>('0' + (vk - 0x30)));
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
            c.meta = keys.is_down(0x5B) || keys.is_down(0x5C);
            c.shift = keys.is_down(0x10);
            c.alt = keys.is_down(0x12);
            c.control = keys.is_down(0x11);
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
        snapshot[i] = kModifierKeys[i].vk && keys.is_down(*kModifierKeys[i].vk);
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
            if (m.vk && !snapshot[i] && keys.is_down(*m.vk)) return std::string(m.name);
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
