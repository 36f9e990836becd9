#include "daemon/mcp/text_util.h"

#include <utf8proc.h>

namespace tarnwick::mcp {

namespace {

bool is_white_space(utf8proc_int32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point at s[i]; invalid bytes read as one byte each.
utf8proc_int32_t next(std::string_view s, std::size_t& i) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    i += n > 0 ? std::size_t(n) : 1;
    return n > 0 ? c : -1;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_white_space(next(s, j))) break;
        start = j;
    }
    s.remove_prefix(start);
    // Walk forward remembering where the last non-space character ended.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t c = next(s, i);
        if (!is_white_space(c)) end = i;
    }
    return s.substr(0, end);
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        utf8proc_int32_t c = next(s, i);
        if (c < 0) {
            out.append(s.substr(start, i - start));
            continue;
        }
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(utf8proc_tolower(c), buf);
        out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
    }
    return out;
}

std::string_view truncate_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

}  // namespace tarnwick::mcp
