#include "daemon/inline/keys.h"

#include <span>

#include "base/unicode.h"

namespace tarnwick::inline_windows::keys {

namespace pf = tarnwick::platform;
using pf::key_flag::extended;
using pf::key_flag::key_up;
using pf::key_flag::unicode;

pf::KeyRecord down(std::uint16_t vk, std::uint32_t flags) { return {vk, 0, flags}; }
pf::KeyRecord up(std::uint16_t vk, std::uint32_t flags) { return {vk, 0, flags | key_up}; }

Records ctrl_chord(std::uint16_t vk) { return {down(pf::vk::control), down(vk), up(vk), up(pf::vk::control)}; }
Records select_to_start() {
    return {down(pf::vk::control), down(pf::vk::shift), down(pf::vk::home),
            up(pf::vk::home),      up(pf::vk::shift),   up(pf::vk::control)};
}
Records ctrl_shift_end() {
    return {down(pf::vk::control), down(pf::vk::shift), down(pf::vk::end),
            up(pf::vk::end),       up(pf::vk::shift),   up(pf::vk::control)};
}
Records shift_end() { return {down(pf::vk::shift), down(pf::vk::end), up(pf::vk::end), up(pf::vk::shift)}; }
Records shift_return() { return {down(pf::vk::shift), down(pf::vk::return_), up(pf::vk::return_), up(pf::vk::shift)}; }
Records tap(std::uint16_t vk) { return {down(vk), up(vk)}; }
Records release_modifiers() { return {up(pf::vk::shift), up(pf::vk::control)}; }

Records repeat_with_modifiers(std::initializer_list<std::uint16_t> modifiers, std::uint16_t vk, std::size_t count) {
    Records r;
    r.reserve(modifiers.size() * 2 + count * 2);
    for (auto m : modifiers) r.push_back(down(m));
    for (std::size_t i = 0; i < count; ++i) {
        r.push_back(down(vk, extended));
        r.push_back(up(vk, extended));
    }
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) r.push_back(up(*it));
    return r;
}

Records type_char(std::string_view text, std::size_t& pos, Newline mode) {
    const char32_t c = text::next_code_point(text, pos);
    if (c == U'\r') return {};
    if (c == U'\n') return mode == Newline::shift_return ? shift_return() : tap(pf::vk::return_);
    std::string one;
    text::append_utf8(one, c);
    Records r;
    for (char16_t u : text::to_utf16(one)) {
        r.push_back({0, static_cast<std::uint16_t>(u), unicode});
        r.push_back({0, static_cast<std::uint16_t>(u), unicode | key_up});
    }
    return r;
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
