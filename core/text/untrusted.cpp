#include "core/text/untrusted.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace tarnwick::untrusted {

namespace {

// A source name is the product's own words; quotes and marks are kept out
// of the attribute all the same.
std::string clean_source(std::string_view source) {
    std::string out;
    for (char c : source)
        if (c != '"' && c != '<' && c != '>' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// Characters a reader (and a model) sees as an opening angle bracket.
bool is_opener(char32_t c) {
    switch (c) {
        case U'<': case 0x2039: case 0xFF1C: case 0xFE64: case 0x3008: case 0x2329: case 0x27E8: case 0x02C2:
        case 0x1438: case 0x276E: case 0x29FC: case 0x227A: case 0x2AA1: case 0x25C1: case 0x25C3: case 0x276C:
        case 0x2770: case 0x27EA: case 0x29D8: case 0x300A: case 0x02F1: case 0x1BFC: case 0xFF5F:
            return true;
        default: return false;
    }
}

bool is_closer(char32_t c) {
    switch (c) {
        case U'>': case 0x203A: case 0xFF1E: case 0xFE65: case 0x3009: case 0x232A: case 0x27E9: case 0x02C3:
        case 0x1433: case 0x276F: case 0x29FD: case 0x227B: case 0x2AA2: case 0x25B7: case 0x25B9: case 0x276D:
        case 0x2771: case 0x27EB: case 0x300B: case 0x02F2:
            return true;
        default: return false;
    }
}

bool is_slash(char32_t c) {
    switch (c) {
        case U'/': case U'\\': case 0x2044: case 0x2215: case 0xFF0F: case 0x29F8: case 0xFE68: case 0xFF3C:
        case 0x2216: case 0x29F5: case 0x29F9: case 0x2571: case 0x2572: case 0x30CE: case 0x4E3F: case 0x1735:
            return true;
        default: return false;
    }
}

// What a reader skips without seeing it: white space, format characters
// (zero-width space and joiners, soft hyphen, direction marks, the
// byte-order mark, tags), combining marks, variation selectors and the
// blank fillers some scripts have.
bool is_ignorable(char32_t c) {
    if (text::is_white_space(c)) return true;
    if (c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800 || c == 0x180E ||
        c == 0x17B4 || c == 0x17B5)
        return true;
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0000 && c <= 0xE007F)) return true;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
}

// Letters of other scripts (and Latin small capitals) that look like the
// Latin letters of the mark's name, after case folding.
char confusable_latin(char32_t c) {
    switch (c) {
        case 0x0430: case 0x03B1: case 0x0251: case 0x1D00: case 0x0252: return 'a';
        case 0x0501: case 0x1D05: case 0x0257: case 0x217E: case 0x13E7: return 'd';
        case 0x0435: case 0x03B5: case 0x1D07: case 0x04BD: case 0x212E: case 0x0454: case 0x0450: case 0x0451: return 'e';
        case 0x0456: case 0x03B9: case 0x0131: case 0x0269: case 0x026A: case 0x2170: return 'i';
        case 0x0578: case 0x0274: case 0x043F: case 0x03B7: case 0x057C: return 'n';
        case 0x0433: case 0x0280: case 0x027E: case 0x1D26: case 0x2C85: return 'r';
        case 0x0455: case 0xA731: case 0x0282: case 0x01BD: return 's';
        case 0x0442: case 0x03C4: case 0x1D1B: case 0x01AB: return 't';
        case 0x03C5: case 0x057D: case 0x1D1C: case 0x028B: case 0x03BC: case 0x00B5: return 'u';
        case 0x0443: case 0x03B3: return 'y';
        default: return 0;
    }
}

// The Latin letter `c` reads as, without regard to case, width, font style
// (mathematical and enclosed letters), accents or script; 0 for none.
char folded_letter(char32_t c) {
    if (c < 0x80) {
        const char a = static_cast<char>(c);
        if (a >= 'A' && a <= 'Z') return static_cast<char>(a - 'A' + 'a');
        if (a >= 'a' && a <= 'z') return a;
        return 0;
    }
    utf8proc_int32_t buf[18];
    int last_boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 18,
                                           static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                                          UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
                                           &last_boundclass);
    if (n >= 1 && n <= 18) {
        char32_t first = 0;
        int letters = 0;
        for (int i = 0; i < n; ++i) {
            const auto d = static_cast<char32_t>(buf[i]);
            if (is_ignorable(d)) continue;
            first = d;
            ++letters;
        }
        if (letters == 1) {
            if (first < 0x80) return folded_letter(first);
            if (const char l = confusable_latin(first)) return l;
        }
    }
    return confusable_latin(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

// Joiners a reader passes over between the mark's two words.
bool is_word_joiner(char32_t c) {
    return c == U'_' || c == U'-' || c == U'.' || c == 0xFF3F || c == 0x2017 || c == 0x02CD || c == 0xFE4D ||
           c == 0xFE4E || c == 0xFE4F || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE63 ||
           c == 0xFF0D || c == 0x2043 || c == 0x00B7 || c == 0x2027 || c == 0x30FB;
}

// A gap wider than this many skipped characters is not read as one word.
constexpr int kMaxGap = 64;

// Matches the mark's name ("untrusted" and "data", joined by nothing, a
// joiner or white space, each letter in any form listed above) at byte
// `pos`; on success returns the byte just past the name.
std::size_t match_name(std::string_view s, std::size_t pos) {
    static constexpr std::string_view kFirst = "untrusted";
    static constexpr std::string_view kSecond = "data";
    auto match_word = [&](std::string_view word, std::size_t& p) {
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (k > 0) {
                for (int gap = 0; p < s.size(); ++gap) {
                    std::size_t q = p;
                    const char32_t c = text::next_code_point(s, q);
                    if (!is_ignorable(c) || gap >= kMaxGap) break;
                    p = q;
                }
            }
            if (p >= s.size()) return false;
            std::size_t q = p;
            if (folded_letter(text::next_code_point(s, q)) != word[k]) return false;
            p = q;
        }
        return true;
    };
    std::size_t p = pos;
    if (!match_word(kFirst, p)) return std::string_view::npos;
    for (int gap = 0; p < s.size(); ++gap) {
        std::size_t q = p;
        const char32_t c = text::next_code_point(s, q);
        if (!(is_ignorable(c) || is_word_joiner(c)) || gap >= kMaxGap) break;
        p = q;
    }
    if (!match_word(kSecond, p)) return std::string_view::npos;
    return p;
}

// What a defused mark becomes: words no model reads as the envelope.
constexpr std::string_view kDefused = "[section mark removed]";

}  // namespace

std::string defuse_envelope_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The opener the text since it was only skipped characters and slashes
    // after: where a mark's name that follows it starts, in `out`.
    std::size_t opener_out = std::string::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (opener_out != std::string::npos) {
            const std::size_t end = match_name(text, pos);
            if (end != std::string_view::npos) {
                out.resize(opener_out);
                out += kDefused;
                pos = end;
                // A closing bracket right after the name goes with the mark.
                std::size_t q = pos;
                while (q < text.size()) {
                    std::size_t r = q;
                    const char32_t c = text::next_code_point(text, r);
                    if (is_closer(c)) { pos = r; break; }
                    if (!is_ignorable(c)) break;
                    q = r;
                }
                opener_out = std::string::npos;
                continue;
            }
        }
        std::size_t next = pos;
        const char32_t c = text::next_code_point(text, next);
        if (is_opener(c)) {
            opener_out = out.size();
        } else if (opener_out != std::string::npos && !is_ignorable(c) && !is_slash(c)) {
            opener_out = std::string::npos;
        }
        out.append(text.substr(pos, next - pos));
        pos = next;
    }
    return out;
}

std::string untrusted_section(std::string_view source, std::string_view text) {
    std::string out;
    out.reserve(text.size() + source.size() + 48);
    out += kUntrustedOpen;
    out += " source=\"";
    out += clean_source(source);
    out += "\">\n";
    out += defuse_envelope_marks(text);
    if (!out.ends_with('\n')) out.push_back('\n');
    out += kUntrustedClose;
    return out;
}

bool is_untrusted_section(std::string_view text) {
    if (!text.starts_with(kUntrustedOpen) || !text.ends_with(kUntrustedClose)) return false;
    const std::string_view inner = text.substr(kUntrustedOpen.size(), text.size() - kUntrustedOpen.size() - kUntrustedClose.size());
    const auto head_end = inner.find(">\n");
    if (head_end == std::string_view::npos) return false;
    const std::string_view body = inner.substr(head_end + 2);
    return defuse_envelope_marks(body) == body;
}

}  // namespace tarnwick::untrusted
