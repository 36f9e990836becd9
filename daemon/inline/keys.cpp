#include "daemon/inline/keys.h"

#include <span>

#include "base/unicode.h"

namespace tarnwick::inline_windows::keys {

namespace pf = tarnwick::platform;
using pf::Key;

pf::KeyRecord down(Key key) { return pf::KeyRecord::press(key); }
pf::KeyRecord up(Key key) { return pf::KeyRecord::release(key); }

Records ctrl_chord(Key key) { return {down(Key::control), down(key), up(key), up(Key::control)}; }
Records select_to_start() {
    return {down(Key::control), down(Key::shift), down(Key::home),
            up(Key::home),      up(Key::shift),   up(Key::control)};
}
Records ctrl_shift_end() {
    return {down(Key::control), down(Key::shift), down(Key::end),
            up(Key::end),       up(Key::shift),   up(Key::control)};
}
Records shift_end() { return {down(Key::shift), down(Key::end), up(Key::end), up(Key::shift)}; }
Records shift_return() { return {down(Key::shift), down(Key::enter), up(Key::enter), up(Key::shift)}; }
Records tap(Key key) { return {down(key), up(key)}; }
Records release_modifiers() { return {up(Key::shift), up(Key::control)}; }

Records repeat_with_modifiers(std::initializer_list<Key> modifiers, Key key, std::size_t count) {
    Records r;
    r.reserve(modifiers.size() * 2 + count * 2);
    for (auto m : modifiers) r.push_back(down(m));
    for (std::size_t i = 0; i < count; ++i) {
        r.push_back(down(key));
        r.push_back(up(key));
    }
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) r.push_back(up(*it));
    return r;
}

Records type_char(std::string_view text, std::size_t& pos, Newline mode) {
    const char32_t c = text::next_code_point(text, pos);
    if (c == U'\r') return {};
    if (c == U'\n') return mode == Newline::shift_return ? shift_return() : tap(Key::enter);
    return {pf::KeyRecord::character(c, false), pf::KeyRecord::character(c, true)};
}

Records type_text(std::string_view text, Newline mode) {
    Records all;
    all.reserve(text.size() * 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        Records r = type_char(text, pos, mode);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

Result<void> send(pf::Input& in, const Records& records) {
    for (std::size_t at = 0; at < records.size(); at += 256) {
        const std::size_t n = std::min<std::size_t>(256, records.size() - at);
        TW_TRY(in.send_input(std::span<const pf::KeyRecord>(records.data() + at, n)));
    }
    return {};
}

}  // namespace tarnwick::inline_windows::keys
