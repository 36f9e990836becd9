#include "platform/input.h"

#include <vector>

namespace tarnwick::platform {

namespace {

std::vector<Key> make_typing_keys() {
    std::vector<Key> keys;
    const auto range = [&](Key first, Key last) {
        for (int k = static_cast<int>(first); k <= static_cast<int>(last); ++k) keys.push_back(static_cast<Key>(k));
    };
    range(Key::backspace, Key::delete_);
    range(Key::a, Key::help);
    return keys;
}

}  // namespace

std::span<const Key> typing_keys() {
    static const std::vector<Key> keys = make_typing_keys();
    return keys;
}

}  // namespace tarnwick::platform
