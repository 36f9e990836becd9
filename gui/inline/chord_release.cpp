#include "gui/inline/chord_release.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/workers.h"

namespace tarnwick::gui::inline_rewrite {

std::vector<platform::Key> chord_release_keys(const ShortcutChord& chord) {
    using platform::Key;
    std::vector<Key> keys{Key::left_shift, Key::right_shift, Key::left_control, Key::right_control,
                          Key::left_alt,   Key::right_alt,   Key::left_super,   Key::right_super};
    if (chord.key.size() == 1)
        if (const Key k = platform::key_of_char(chord.key[0]); k != Key::none) keys.push_back(k);
    return keys;
}

bool wait_for_chord_release(const std::function<std::vector<bool>(const std::vector<platform::Key>&)>& keys_down,
                            const std::vector<platform::Key>& keys, std::stop_token stop) {
    for (int i = 0; i < 200; ++i) {
        const auto down = keys_down(keys);
        if (std::none_of(down.begin(), down.end(), [](bool d) { return d; })) break;
        if (!sleep_unless_stopped(stop, std::chrono::milliseconds(10))) return false;
    }
    return sleep_unless_stopped(stop, std::chrono::milliseconds(50));
}

}  // namespace tarnwick::gui::inline_rewrite
