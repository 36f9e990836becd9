#include "daemon/body/reply_length.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::body {

namespace {

bool is_alnum_cp(char32_t c) { return text::is_alphanumeric(c); }

bool has_alnum(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_alnum_cp(text::next_code_point(s, i))) return true;
    return false;
}

std::vector<std::string_view> reply_length_split_lines(std::string_view body) {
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
    std::unordered_set<std::string> seen;
    std::vector<std::uint64_t> lengths;
    TW_TRY(db::each_body_in_app(c, app_key, 4000, [&](const std::string& b) {
        for (const auto& t : collect_text_records(reply_length_split_lines(b), user_name)) {
            std::string key;
            for (const auto& w : alnum_words_lower(t)) key += (key.empty() ? "" : " ") + w;
            if (key.empty() || !seen.insert(key).second) continue;
            const std::size_t n = text::char_count(text::trim_ws(t));
            if (n >= 40) lengths.push_back(n);
        }
        return true;
    }));
    if (lengths.size() < 5) return reply_stats::Value();
    std::sort(lengths.begin(), lengths.end());
    const double last = static_cast<double>(lengths.size() - 1);
    auto at = [&](double q) { return lengths[static_cast<std::size_t>(std::floor(q * last + 0.5))]; };
    return reply_stats::Value(reply_stats::ReplyLengthStats{lengths.size(), at(0.25), at(0.5), at(0.75)});
}

}  // namespace tarnwick::body
