#include "base/unicode.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace tarnwick::text {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Length of the well-formed sequence starting at s[pos], or 0 with `bad`
// set to the length of the maximal ill-formed subpart (at least 1).
size_t sequence_length(std::string_view s, size_t pos, char32_t& cp, size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    bad = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) {
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if (b < lo || b > hi) {
            bad = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& pos) {
    char32_t cp = 0;
    size_t bad = 1;
    size_t n = sequence_length(s, pos, cp, bad);
    if (n == 0) {
        pos += bad;
        return 0xFFFD;
    }
    pos += n;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        append_utf8(out, 0xFFFD);
    }
}

bool is_valid_utf8(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        // Eight ASCII bytes at a time: most text is mostly ASCII.
        while (pos + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, 8);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos >= s.size()) break;
        char32_t cp;
        size_t bad;
        size_t n = sequence_length(s, pos, cp, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        char32_t cp = next_code_point(s, pos);
        if (cp == 0xFFFD && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) out += next_code_point(s, pos);
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string_view trim_ws_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_white_space(next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_ws_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        size_t p = start;
        char32_t cp = next_code_point(s, p);
        if (p != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t grapheme_count(std::string_view s) {
    size_t n = 0;
    utf8proc_int32_t state = 0, prev = -1;
    for (size_t pos = 0; pos < s.size();) {
        const auto c = static_cast<utf8proc_int32_t>(next_code_point(s, pos));
        if (prev < 0 || utf8proc_grapheme_break_stateful(prev, c, &state)) ++n;
        prev = c;
    }
    return n;
}

size_t first_grapheme_size(std::string_view s) {
    utf8proc_int32_t state = 0, prev = -1;
    for (size_t pos = 0; pos < s.size();) {
        const size_t at = pos;
        const char32_t c = next_code_point(s, pos);
        if (c == 0xFEFF && prev > 0xFFFF) continue;  // the padding belongs to the character before it
        const auto cp = static_cast<utf8proc_int32_t>(c);
        if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) return at;
        prev = cp;
    }
    return s.size();
}

namespace {
bool is_letter(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
}  // namespace

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    char32_t prev = 0;
    while (pos < s.size()) {
        // ASCII without the full decode.
        if (const auto b = static_cast<unsigned char>(s[pos]); b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            prev = b;
            ++pos;
            continue;
        }
        char32_t c = next_code_point(s, pos);
        const char32_t here = c;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (c == 0x130) {
            // Full mapping of capital I with dot: "i" + combining dot above.
            out += 'i';
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            // Capital sigma: final form at the end of a word.
            size_t p = pos;
            const bool next_is_letter = p < s.size() && is_letter(next_code_point(s, p));
            append_utf8(out, prev != 0 && is_letter(prev) && !next_is_letter ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
        prev = here;
    }
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next_code_point(s, pos);
        if (c == 0xDF) {
            out += "SS";
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

size_t char_count(std::string_view s) {
    size_t n = 0, pos = 0;
    while (pos < s.size()) {
        // ASCII, by far the most common, without the full decode.
        if (static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
        else next_code_point(s, pos);
        ++n;
    }
    return n;
}

std::string_view truncate_chars(std::string_view s, size_t max_chars) {
    size_t pos = 0, n = 0;
    while (pos < s.size() && n < max_chars) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
        else next_code_point(s, pos);
        ++n;
    }
    return s.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        next_code_point(s, next);
        if (next > max_bytes) break;
        pos = next;
    }
    return s.substr(0, pos);
}

std::string strip_bidi_marks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        char32_t c = next_code_point(s, pos);
        if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
        out.append(s.substr(start, pos - start));
    }
    return out;
}

std::string strip_astral_padding(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool after_astral = false;
    for (size_t pos = 0; pos < s.size();) {
        const size_t start = pos;
        const char32_t c = next_code_point(s, pos);
        if (c == 0xFEFF && after_astral) {
            after_astral = false;
            continue;
        }
        after_astral = c > 0xFFFF;
        out.append(s.substr(start, pos - start));
    }
    return out;
}

std::string normalize_invisibles(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        char32_t c = next_code_point(s, pos);
        if (c < 0x80) {
            out += (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') ? ' ' : static_cast<char>(c);
            continue;
        }
        // U+200B is not White_Space but category Cf; U+180E likewise.
        if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF) continue;
        if (is_white_space(c)) {
            out += ' ';
            continue;
        }
        out.append(s.substr(start, pos - start));
    }
    return out;
}

size_t utf16_len(std::string_view s) {
    size_t units = 0, pos = 0;
    while (pos < s.size()) units += next_code_point(s, pos) >= 0x10000 ? 2 : 1;
    return units;
}

size_t utf16_to_byte_offset(std::string_view s, size_t units) {
    size_t pos = 0, u = 0;
    while (pos < s.size()) {
        size_t next = pos;
        size_t w = next_code_point(s, next) >= 0x10000 ? 2 : 1;
        if (u + w > units) break;
        u += w;
        pos = next;
    }
    return pos;
}

std::string_view utf16_prefix(std::string_view s, size_t max_units) {
    return s.substr(0, utf16_to_byte_offset(s, max_units));
}

size_t byte_to_utf16_offset(std::string_view s, size_t byte) {
    size_t pos = 0, u = 0;
    while (pos < s.size()) {
        size_t next = pos;
        size_t w = next_code_point(s, next) >= 0x10000 ? 2 : 1;
        if (next > byte) break;
        u += w;
        pos = next;
    }
    return u;
}

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next_code_point(s, pos);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string from_utf16_lossy(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace tarnwick::text
