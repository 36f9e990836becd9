#include "daemon/inline/inline_text.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/text/page_address.h"

namespace tarnwick::inline_text {

namespace {

constexpr std::string_view kHeadingAbove =
    "CONTENT ABOVE THE FOCUSED FIELD (document order — lines closest to the marker are the most recent "
    "messages/comments. Lines further up may be the original POST or article the user is commenting on "
    "(relevant — it is the subject of their reply) or unrelated panels/chrome (not relevant); judge by what "
    "they say, don't dismiss them just for being far up):\n";
constexpr std::string_view kFieldLine =
    "▶ THE FOCUSED FIELD IS HERE — your output goes here. Ground your reply in the nearby messages. NOTE: if "
    "this is a comment box (LinkedIn, Reddit, YouTube, a blog, etc.), the POST or article being commented on "
    "is directly above this marker — write a comment on THAT content. If this is a chat or messaging composer, "
    "the lines just above may be the user's OWN already-sent messages — never echo or reword those back as "
    "your output; reply to the other participant, or write the user's next message in the thread. ◀\n";
constexpr std::string_view kHeadingBelow =
    "\nCONTENT BELOW THE FOCUSED FIELD (document order — the lines closest to the marker come first):\n";
constexpr std::string_view kCursorMark = "▶ CURSOR ◀";

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nl = s.find('\n', pos);
        std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::u16string u16_without_cr(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s)
        if (c != u'\r') out.push_back(c);
    return out;
}

bool high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// Units of the character that starts at i.
std::size_t unit_len(std::u16string_view s, std::size_t i) {
    return (high(s[i]) && i + 1 < s.size() && low(s[i + 1])) ? 2 : 1;
}

}  // namespace

std::size_t chars(std::string_view s) { return text::char_count(s); }

std::string first_chars(std::string_view t, std::size_t n) { return std::string(text::truncate_chars(t, n)); }

std::string last_chars(std::string_view t, std::size_t n) {
    const std::size_t total = chars(t);
    if (total <= n) return std::string(t);
    std::size_t skip = total - n, pos = 0;
    while (skip > 0 && pos < t.size()) {
        text::next_code_point(t, pos);
        --skip;
    }
    return std::string(t.substr(pos));
}

std::string marked_context(std::string_view input, std::size_t budget) {
    std::vector<std::string> kept;
    for (std::string_view line : split_lines(input)) {
        std::string s(text::trim_ws_end(line));
        const std::string_view t = text::trim_ws(s);
        if (chars(t) < 2) {
            kept.push_back(std::move(s));
            continue;
        }
        bool done = false;
        const std::size_t n = kept.size();
        for (std::size_t back = 0; back < 2 && back < n && !done; ++back) {
            std::string& k = kept[n - 1 - back];
            const std::string_view kt = text::trim_ws(k);
            if (chars(kt) < 2) continue;
            if (kt.find(t) != std::string_view::npos) {
                done = true;  // the kept line already says it
            } else if (t.find(kt) != std::string_view::npos) {
                k = s;  // the new line says more
                done = true;
            }
        }
        if (!done) kept.push_back(std::move(s));
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += kept[i];
    }
    const std::size_t at = joined.find(FOCUSED_FIELD_MARKER);
    if (at == std::string::npos) return std::string(text::trim_ws(first_chars(joined, budget)));
    std::string above(text::trim_ws(std::string_view(joined).substr(0, at)));
    std::string below(text::trim_ws(std::string_view(joined).substr(at + FOCUSED_FIELD_MARKER.size())));
    const std::size_t above_budget = 3 * budget / 4;
    if (chars(above) > above_budget) above = last_chars(above, above_budget);
    const std::size_t below_budget = above.empty() ? budget : budget / 4;
    below = first_chars(below, below_budget);
    std::string out;
    if (!above.empty()) {
        out += kHeadingAbove;
        out += above;
        out += "\n\n";
    }
    out += kFieldLine;
    if (!below.empty()) {
        out += kHeadingBelow;
        out += below;
    }
    return std::string(text::trim_ws_end(out));
}

std::string cursor_window(std::string_view field, std::optional<std::int64_t> caret, std::size_t budget,
                          bool favour_after) {
    if (text::trim_ws(field).empty() || !caret || *caret < 0) return {};
    // The byte position of the caret: the first character boundary at which
    // the UTF-16 units passed are not below it.
    std::size_t p = 0;
    std::uint64_t units = 0;
    const auto want = static_cast<std::uint64_t>(*caret);
    while (p < field.size() && units < want) {
        const char32_t c = text::next_code_point(field, p);
        units += c >= 0x10000 ? 2 : 1;
    }
    const std::string_view before_all = field.substr(0, p), after_all = field.substr(p);
    const std::size_t after_count = chars(text::trim_ws(after_all));
    const bool multi_line = field.find('\n') != std::string_view::npos;
    std::size_t e = 0;
    if (after_count >= 20) e = favour_after ? budget / 4 : budget / 2;
    else if (multi_line || chars(field) >= 400) e = budget;
    else return {};
    const std::size_t k = std::max(budget > e ? budget - e : 0, budget / 3);
    const std::string before = last_chars(before_all, e);
    const std::string after = first_chars(after_all, k);
    if (text::trim_ws(before).empty() && text::trim_ws(after).empty()) return {};
    std::string out = "FOCUSED FIELD CONTENT AROUND THE CURSOR (";
    out += kCursorMark;
    out += " marks the cursor; the text and line breaks around it are exactly as they are in the field):\n";
    out += text::trim_ws_start(before);
    out += kCursorMark;
    out += text::trim_ws_end(after);
    return out;
}

std::string normalize_field_controls(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '\x07') out.push_back('\t');
        else if (c == '\x0B') out.push_back('\n');
        else if (c == '\r') out.push_back(i + 1 < f.size() && f[i + 1] == '\n' ? '\r' : '\n');
        else out.push_back(c);
    }
    return out;
}

std::string without_cr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r') out.push_back(c);
    return out;
}

std::size_t utf16_len_without_cr(std::string_view s) { return text::utf16_len(without_cr(s)); }

std::optional<std::size_t> locate_slice(std::string_view current, std::string_view read, std::size_t hint,
                                        std::string_view slice) {
    const std::u16string cur = text::to_utf16(current), rd = text::to_utf16(read);
    const std::u16string a = u16_without_cr(cur), s = u16_without_cr(text::to_utf16(slice));
    // The hint, counted without carriage returns.
    std::size_t all = 0, noncr = 0;
    for (std::size_t i = 0; i < rd.size();) {
        if (all >= hint) break;
        const std::size_t l = unit_len(rd, i);
        all += l;
        if (rd[i] != u'\r') noncr += l;
        i += l;
    }
    std::size_t t = noncr;
    if (s.empty()) {
        if (u16_without_cr(rd) != a) return std::nullopt;
    } else {
        const bool inside_pair = t > 0 && t < a.size() && low(a[t]) && high(a[t - 1]);
        const bool at_hint = t <= a.size() && !inside_pair && a.compare(t, s.size(), s) == 0;
        if (!at_hint) {
            const std::size_t first = a.find(s);
            if (first == std::u16string::npos || a.find(s, first + 1) != std::u16string::npos) return std::nullopt;
            t = first;
        }
    }
    std::size_t u = 0, n = 0;
    for (std::size_t i = 0; i < cur.size();) {
        if (cur[i] != u'\r' && n >= t) break;
        const std::size_t l = unit_len(cur, i);
        u += l;
        if (cur[i] != u'\r') n += l;
        i += l;
    }
    if (n < t) return std::nullopt;
    return u;
}

std::string normalise_page_url(std::string_view address) { return page_address::page_address_key(address); }

bool pages_differ(std::string_view recorded, const std::vector<std::string>& in_front) {
    const std::string r = normalise_page_url(recorded);
    if (r.empty()) return false;
    bool any = false;
    for (const auto& p : in_front) {
        const std::string n = normalise_page_url(p);
        if (n.empty()) continue;
        any = true;
        if (n == r) return false;
    }
    return any;
}

bool is_text_input_role(std::string_view role) {
    return role.find("Text") != std::string_view::npos || role == "ComboBox";
}

namespace {
std::vector<std::string_view> title_pieces(std::string_view title) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < title.size()) {
        std::size_t sep = 0;
        if (title[i] == '-' || title[i] == '|') sep = 1;
        else if (title.substr(i, 2) == "\xC2\xB7") sep = 2;                                       // middle dot
        else if (title.substr(i, 3) == "\xE2\x80\x93" || title.substr(i, 3) == "\xE2\x80\x94") sep = 3;  // en, em dash
        if (sep) {
            out.push_back(title.substr(start, i - start));
            i += sep;
            start = i;
        } else {
            ++i;
        }
    }
    out.push_back(title.substr(start));
    return out;
}
}  // namespace

bool is_chat_app_title(std::string_view title) {
    static constexpr std::string_view names[] = {"slack",    "teams",     "signal",    "discord",    "element",
                                                 "whatsapp", "telegram",  "messenger", "mattermost", "microsoft teams"};
    for (std::string_view piece : title_pieces(title)) {
        const std::string_view t = text::trim_ws(piece);
        for (std::string_view n : names)
            if (text::iequals_ascii(t, n)) return true;
    }
    return false;
}

bool is_notion(std::string_view app, std::string_view title) {
    const std::string_view a = text::trim_ws(app);
    if (text::iequals_ascii(a, "notion mail") || text::to_lower(title).find("notion mail") != std::string::npos)
        return false;
    if (text::iequals_ascii(a, "notion")) return true;
    for (std::string_view piece : title_pieces(title))
        if (text::iequals_ascii(text::trim_ws(piece), "notion")) return true;
    return false;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> top_left_cell(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells) {
    if (cells.empty()) return std::nullopt;
    return *std::min_element(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
}

std::string a1_cell_reference(std::uint32_t column, std::uint32_t row) {
    std::string letters;
    while (column > 0) {
        --column;
        letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
        column /= 26;
    }
    return letters + std::to_string(row);
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) { return std::string(text::truncate_bytes(s, max_bytes)); }

std::optional<std::string> url_host(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    rest = text::trim_ws(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace tarnwick::inline_text
