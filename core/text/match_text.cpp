#include "core/text/match_text.h"

#include <algorithm>
#include <cctype>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::text {

std::vector<std::string> long_words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (cur.size() >= 4) out.push_back(to_lower(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (is_alphanumeric(next_code_point(s, i))) cur.append(s.substr(start, i - start));
        else flush();
    }
    flush();
    return out;
}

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

std::optional<std::string> source_url_key(std::string_view url) {
    // Absolute addresses only: a scheme of a letter then letters, digits,
    // '+', '-' or '.', followed by ':'.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (char ch : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    const std::string scheme = to_lower_ascii(url.substr(0, colon));
    if (scheme == "file") return std::string(url);
    std::string_view rest = url.substr(colon + 1);
    std::optional<std::string_view> fragment;
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        fragment = rest.substr(h + 1);
        rest = rest.substr(0, h);
    }
    rest = rest.substr(0, rest.find('?'));
    std::string host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(':'));
        host = to_lower_ascii(authority);
    }
    std::string path(rest);
    if (path.empty() && !host.empty()) path = "/";
    if (fragment) {
        const std::string_view last = fragment->substr(fragment->rfind('/') == std::string_view::npos
                                                           ? 0
                                                           : fragment->rfind('/') + 1);
        if (last.size() < 12) return std::nullopt;
        for (char ch : last)
            if (!std::isalnum(static_cast<unsigned char>(ch))) return std::nullopt;
        if (host.empty()) return std::nullopt;
        return host + path + "#" + std::string(last);
    }
    std::size_t segments = 0;
    for (std::size_t pos = 0; pos <= path.size();) {
        auto end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) ++segments;
        pos = end + 1;
    }
    if (segments < 2 || path.ends_with("/inbox") || host.empty()) return std::nullopt;
    return host + path;
}

bool participants_match(std::string_view people_a, std::string_view people_b, std::string_view url_a,
                        std::string_view url_b) {
    const auto a = participant_set(people_a), b = participant_set(people_b);
    // One conversation, whichever view of it each record was seen in.
    const auto ua = source_url_key(url_a), ub = source_url_key(url_b);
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
