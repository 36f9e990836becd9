#include "daemon/capture/dedup.h"

#include <algorithm>

#include <optional>
#include <vector>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::dedup {

namespace {

bool is_invisible(char32_t c) {
    return (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x200B ||
           c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF || c == 0xFFFC;
}

// Splits at line feeds; a carriage return before a line feed belongs to the
// break and a break at the very end starts no further line.
std::vector<std::string_view> split_lines_crlf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        size_t line_end = end;
        if (lf != std::string_view::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
        lines.push_back(text.substr(pos, line_end - pos));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

char32_t last_char(std::string_view s) {
    size_t start = s.size();
    while (start > 0) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    size_t p = start;
    return text::next_code_point(s, p);
}

}  // namespace

std::string clean_text(std::string_view in) {
    std::string visible;
    visible.reserve(in.size());
    for (size_t pos = 0; pos < in.size();) {
        size_t start = pos;
        char32_t c = text::next_code_point(in, pos);
        if (is_invisible(c)) continue;
        visible.append(in.substr(start, pos - start));
    }
    std::string out;
    std::string line;
    std::string last_kept;
    bool have_last = false;
    size_t pos = 0;
    std::string_view v = visible;
    while (pos <= v.size()) {
        size_t lf = v.find('\n', pos);
        std::string_view raw = v.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? v.size() + 1 : lf + 1;
        line.clear();
        bool in_blank = false;
        for (char c : raw) {
            if (c == ' ' || c == '\t') {
                if (!in_blank) line += ' ';
                in_blank = true;
            } else {
                line += c;
                in_blank = false;
            }
        }
        std::string_view t = text::trim_ws(line);
        if (t.empty()) continue;
        if (have_last && t == last_kept) continue;
        if (!out.empty()) out += '\n';
        out.append(t);
        last_kept.assign(t);
        have_last = true;
    }
    return out;
}

std::string drop_partial_lines(std::string_view in) {
    auto lines = split_lines_crlf(in);
    if (lines.size() < 2 || lines.size() > 5000) return std::string(in);
    // A line is dropped when its trimmed text occurs once, is not empty, and
    // some other line's trimmed text continues it at a character boundary,
    // either finishing its last word or extending a line of 16 characters or
    // more. Whether a line goes does not depend on which other lines go: a
    // longest continuation is never dropped itself, so one pass decides.
    //
    // Sorted by trimmed text, equal texts are neighbours and the texts that
    // continue a given text follow it as one run, so each line looks only at
    // the run after it.
    std::vector<std::pair<std::string_view, size_t>> sorted;
    sorted.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) sorted.emplace_back(text::trim_ws(lines[i]), i);
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<bool> dropped(lines.size(), false);
    for (size_t k = 0; k < sorted.size(); ++k) {
        std::string_view ta = sorted[k].first;
        if (ta.empty()) continue;
        if (k > 0 && sorted[k - 1].first == ta) continue;
        if (k + 1 < sorted.size() && sorted[k + 1].first == ta) continue;
        // Computed once, and only for a line that has a continuation.
        std::optional<bool> long_line, ends_alnum;
        for (size_t j = k + 1; j < sorted.size() && sorted[j].first.starts_with(ta); ++j) {
            std::string_view tb = sorted[j].first;
            if ((static_cast<unsigned char>(tb[ta.size()]) & 0xC0) == 0x80) continue;
            if (!long_line) long_line = text::truncate_chars(ta, 15).size() < ta.size();
            if (*long_line) {
                dropped[sorted[k].second] = true;
                break;
            }
            if (!ends_alnum) ends_alnum = text::is_alphanumeric(last_char(ta));
            size_t p = ta.size();
            if (*ends_alnum && text::is_alphanumeric(text::next_code_point(tb, p))) {
                dropped[sorted[k].second] = true;
                break;
            }
        }
    }
    std::string out;
    out.reserve(in.size());
    bool first = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (dropped[i]) continue;
        if (!first) out += '\n';
        out.append(lines[i]);
        first = false;
    }
    return out;
}

}  // namespace tarnwick::dedup
