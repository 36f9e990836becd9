#include "platform/linux/text_offsets.h"

#include "base/unicode.h"

namespace tarnwick::platform::linux_backend {

std::size_t chars_to_utf16(std::string_view s, std::size_t chars) {
    std::size_t pos = 0, units = 0;
    for (std::size_t n = 0; n < chars && pos < s.size(); ++n) units += text::next_code_point(s, pos) > 0xFFFF ? 2 : 1;
    return units;
}

std::size_t utf16_to_chars(std::string_view s, std::size_t units) {
    std::size_t pos = 0, seen = 0, chars = 0;
    while (seen < units && pos < s.size()) {
        seen += text::next_code_point(s, pos) > 0xFFFF ? 2 : 1;
        ++chars;
    }
    return chars;
}

std::size_t bytes_to_chars(std::string_view s, std::size_t byte) {
    std::size_t pos = 0, chars = 0;
    while (pos < s.size() && pos < byte) {
        text::next_code_point(s, pos);
        ++chars;
    }
    return chars;
}

}  // namespace tarnwick::platform::linux_backend
