#include "gui/inline/chord_release.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/workers.h"

namespace tarnwick::gui::inline_rewrite {

std::vector<std::uint16_t> chord_release_keys(const ShortcutChord& chord) {
    std::vector<std::uint16_t> keys{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};
    if (chord.key.size() == 1)
        keys.push_back(static_cast<std::uint16_t>(std::toupper(static_cast<unsigned char>(chord.key[0]))));
    return keys;
}

bool wait_for_chord_release(const std::function<std::vector<bool>(const std::vector<std::uint16_t>&)>& keys_down,
                            const std::vector<std::uint16_t>& keys, std::stop_token stop) {
    for (int i = 0; i < 200; ++i) {
        const auto down = keys_down(keys);
        if (std::none_of(down.begin(), down.end(), [](bool d) { return d; })) break;
        if (!sleep_unless_stopped(stop, std::chrono::milliseconds(10))) return false;
    }
    return sleep_unless_stopped(stop, std::chrono::milliseconds(50));
}

}  // namespace tarnwick::gui::inline_rewrite
