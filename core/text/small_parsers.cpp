#include "core/text/small_parsers.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::text {

namespace {

std::optional<std::uint32_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool capitalised(std::string_view w) {
    if (w.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = next_code_point(w, pos);
    if (c >= 'A' && c <= 'Z') return true;
    if (c < 0xC0) return false;
    std::string one;
    append_utf8(one, c);
    return to_lower(one) != one && to_upper(one) == one;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> parse_clock_time(std::string_view t, std::uint32_t default_hour) {
    const std::pair<std::uint32_t, std::uint32_t> fallback{default_hour, 45};
    t = trim_ws(t);
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return fallback;
    auto h = number(t.substr(0, colon)), m = number(t.substr(colon + 1));
    if (!h || !m || *h >= 24 || *m >= 60) return fallback;
    return {*h, *m};
}

bool recipient_name_tokens(std::string_view t) {
    std::vector<std::string> words;
    std::string w;
    for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(t, pos);
        if (is_white_space(c)) {
            if (!w.empty()) words.push_back(std::move(w));
            w.clear();
        } else {
            w.append(t.substr(start, pos - start));
        }
    }
    if (!w.empty()) words.push_back(std::move(w));
    if (words.size() < 2 || words.size() > 4) return false;
    if (t.find_first_of("/:@|0123456789") != std::string_view::npos) return false;
    if (!capitalised(words.front()) || !capitalised(words.back())) return false;
    static constexpr std::string_view particles[] = {"de", "af", "da", "di", "la", "le", "van", "der", "von"};
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
        if (!capitalised(words[i]) && std::find(std::begin(particles), std::end(particles), words[i]) == std::end(particles))
            return false;
    return true;
}

}  // namespace tarnwick::text
