#include "core/text/match_text.h"

#include <algorithm>
#include <cctype>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::text {

std::string normalize_match_text(std::string_view s) {
    const std::string lower = to_lower(s);
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < lower.size();) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(lower, pos);
        if (is_alphanumeric(cp)) {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.append(lower, start, pos - start);
        } else {
            gap = true;
        }
    }
    return out;
}

bool texts_loosely_equal(std::string_view a, std::string_view b) {
    const std::string fa = normalize_match_text(a), fb = normalize_match_text(b);
    if (fa.size() < 24 || fb.size() < 24) return false;
    if (fa == fb) return true;
    const std::string& shorter = fa.size() <= fb.size() ? fa : fb;
    if (shorter.size() < 40) return false;
    return fa.find(fb) != std::string::npos || fb.find(fa) != std::string::npos;
}

std::set<std::string> participant_set(std::string_view participants) {
    std::set<std::string> out;
    std::size_t pos = 0;
    while (pos <= participants.size()) {
        auto sep = participants.find_first_of(",;", pos);
        auto piece = participants.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        piece = piece.substr(0, piece.find_first_of("<("));
        if (auto folded = normalize_match_text(piece); !folded.empty()) out.insert(std::move(folded));
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    return out;
}

std::optional<std::string> normalize_source_url(std::string_view url) {
    url = trim_ws(url);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string scheme = to_lower_ascii(url.substr(0, colon));
    // A scheme is a letter followed by letters, digits, "+", "-" or ".".
    if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
    for (char ch : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return std::nullopt;
    if (scheme == "file") return std::string(url);
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view fragment;
    bool has_fragment = false;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        has_fragment = true;
    }
    rest = rest.substr(0, rest.find('?'));
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto port = authority.rfind(':'); port != std::string_view::npos && authority.find(']') == std::string_view::npos)
        authority = authority.substr(0, port);
    if (authority.empty()) return std::nullopt;
    std::string out = to_lower_ascii(authority) + std::string(path);
    if (has_fragment) {
        auto last = fragment.substr(fragment.rfind('/') == std::string_view::npos ? 0 : fragment.rfind('/') + 1);
        if (last.size() < 12 || !std::all_of(last.begin(), last.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 128;
            }))
            return std::nullopt;
        out += "#" + std::string(last);
    }
    return out;
}

bool participants_match(std::string_view people_a, std::string_view people_b, std::string_view url_a,
                        std::string_view url_b) {
    const auto a = participant_set(people_a), b = participant_set(people_b);
    const auto ua = normalize_source_url(url_a), ub = normalize_source_url(url_b);
    const bool same_address = ua && ub && *ua == *ub;
    if (!a.empty() && !b.empty()) {
        if (a == b) return true;
        const bool contains = std::includes(a.begin(), a.end(), b.begin(), b.end()) ||
                              std::includes(b.begin(), b.end(), a.begin(), a.end());
        return same_address && contains;
    }
    return same_address;
}

}  // namespace tarnwick::text
