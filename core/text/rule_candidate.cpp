#include "core/text/rule_candidate.h"

#include <array>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::text {

namespace {

constexpr std::array<std::string_view, 19> kSignOffs = {
    "best regards", "kind regards", "warm regards", "best wishes", "best,", "cheers", "regards",
    "sincerely", "thanks,", "thank you,", "many thanks", "sent from my", "h\u00e4lsningar",
    "med v\u00e4nliga h\u00e4lsningar", "v\u00e4nliga h\u00e4lsningar", "b\u00e4sta h\u00e4lsningar",
    "v\u00e4nligen", "mvh", "tack,"};

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

bool is_rule_candidate(std::string_view raw) {
    const std::string_view t = trim_ws(raw);
    const std::size_t chars = char_count(t);
    if (chars < 12 || chars > 200) return false;
    const auto lines = split_lines(t);
    for (auto line : lines)
        if (trim_ws(line).empty()) return false;

    std::size_t total = 0, links = 0;
    const std::u32string u = to_u32(t);
    std::size_t i = 0;
    while (i < u.size()) {
        while (i < u.size() && is_white_space(u[i])) ++i;
        std::size_t j = i;
        while (j < u.size() && !is_white_space(u[j])) ++j;
        if (j > i) {
            const std::string word = to_lower(from_u32(u.substr(i, j - i)));
            total += j - i;
            if (word.starts_with("http://") || word.starts_with("https://") || word.starts_with("www.") ||
                word.find("://") != std::string::npos)
                links += j - i;
        }
        i = j;
    }
    if (total > 0 && 2 * links > total) return false;

    const std::string first = to_lower(trim_ws(lines.front()));
    for (auto s : kSignOffs) {
        if (!first.starts_with(s)) continue;
        for (auto line : lines)
            if (char_count(trim_ws(line)) > 60) return true;
        return false;
    }
    return true;
}

}  // namespace tarnwick::text
