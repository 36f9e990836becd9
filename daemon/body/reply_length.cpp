#include "daemon/body/reply_length.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::body {

namespace {

bool is_alnum_cp(char32_t c) { return text::is_alphanumeric(c); }

bool has_alnum(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_alnum_cp(text::next_code_point(s, i))) return true;
    return false;
}

std::vector<std::string_view> split_lines(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t nl = body.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? body.size() : nl;
        std::string_view line = body.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> parse_rendered_row(std::string_view line) {
    const std::size_t open = line.find(" [");
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    const std::size_t close = line.find("]:", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view bracket = line.substr(open + 2, close - open - 2);
    if (text::char_count(bracket) > 20 || bracket.find(':') == std::string_view::npos) return std::nullopt;
    bool digit = false;
    for (char c : bracket) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '/' || c == ':';
        if (!ok) return std::nullopt;
        digit = digit || (c >= '0' && c <= '9');
    }
    if (!digit) return std::nullopt;
    const std::string_view sender = line.substr(0, open);
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < sender.size();) {
        const bool ws = text::is_white_space(text::next_code_point(sender, i));
        if (!ws && !in_word) ++words;
        in_word = !ws;
    }
    if (words > 5) return std::nullopt;
    return std::pair(sender, text::trim_ws_start(line.substr(close + 2)));
}

std::vector<std::string> alnum_words_lower(std::string_view t) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_code_point(t, i);
        if (is_alnum_cp(c)) {
            cur += t.substr(at, i - at);
        } else if (!cur.empty()) {
            out.push_back(text::to_lower(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(text::to_lower(cur));
    return out;
}

bool is_owner_name(std::string_view sender, std::string_view user_name) {
    const std::string_view s = text::trim_ws(sender);
    if (text::to_lower_ascii(s) == "unknown") return false;
    const auto mine = alnum_words_lower(user_name);
    if (mine.empty() || text::char_count(mine[0]) < 3) return false;
    const auto theirs = alnum_words_lower(s);
    return !theirs.empty() && theirs[0].starts_with(mine[0]);
}

std::vector<std::string> collect_text_records(const std::vector<std::string_view>& lines, std::string_view user_name) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto row = parse_rendered_row(lines[i]);
        if (!row || !is_owner_name(row->first, user_name)) continue;
        if (has_alnum(row->second)) {
            out.emplace_back(row->second);
        } else if (i + 1 < lines.size() && !parse_rendered_row(lines[i + 1])) {
            out.emplace_back(lines[i + 1]);
        }
    }
    return out;
}

Result<reply_stats::Value> compute_reply_length_stats(db::Connection& c, std::string_view app_key,
                                                      std::string_view user_name) {
    auto st = TW_TRY(c.cached(
        "SELECT body FROM snapshots WHERE body IS NOT NULL AND LOWER(app) = LOWER(?1) ORDER BY captured_at DESC "
        "LIMIT ?2"));
    TW_TRY(st.bind_all(app_key, std::int64_t{4000}));
    std::unordered_set<std::string> seen;
    std::vector<std::uint64_t> lengths;
    while (TW_TRY(st.step())) {
        const std::string b = TW_TRY(st.text(0));
        for (const auto& t : collect_text_records(split_lines(b), user_name)) {
            std::string key;
            for (const auto& w : alnum_words_lower(t)) key += (key.empty() ? "" : " ") + w;
            if (key.empty() || !seen.insert(key).second) continue;
            const std::size_t n = text::char_count(text::trim_ws(t));
            if (n >= 40) lengths.push_back(n);
        }
    }
    if (lengths.size() < 5) return reply_stats::Value();
    std::sort(lengths.begin(), lengths.end());
    const double last = static_cast<double>(lengths.size() - 1);
    auto at = [&](double q) { return lengths[static_cast<std::size_t>(std::floor(q * last + 0.5))]; };
    return reply_stats::Value(reply_stats::ReplyLengthStats{lengths.size(), at(0.25), at(0.5), at(0.75)});
}

}  // namespace tarnwick::body
