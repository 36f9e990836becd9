#include "core/text/invisible.h"

#include "base/unicode.h"

namespace tarnwick::text {

namespace {

bool invisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || c == 0xFEFF || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string strip_invisible_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(s, pos);
        if (!invisible(c)) out.append(s.substr(start, pos - start));
    }
    return std::string(trim_ws(out));
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the straddling character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace tarnwick::text
