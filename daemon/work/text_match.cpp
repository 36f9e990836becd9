#include "daemon/work/text_match.h"

#include <cctype>

#include "core/text/char_props.h"
#include "core/text/match_text.h"

namespace tarnwick::work_text {

std::optional<std::string> source_url_key(std::string_view url) {
    // Absolute addresses only: a scheme of a letter then letters, digits,
    // '+', '-' or '.', followed by ':'.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (char ch : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    const std::string scheme = text::to_lower_ascii(url.substr(0, colon));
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
        host = text::to_lower_ascii(authority);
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

bool participants_match(std::string_view a, std::string_view b) {
    // Without source addresses no two records share a source, so only equal,
    // non-empty name sets match.
    const auto sa = text::participant_set(a), sb = text::participant_set(b);
    return !sa.empty() && !sb.empty() && sa == sb;
}

std::set<std::string> email_set(std::string_view t) {
    std::set<std::string> out;
    std::string token;
    auto finish = [&] {
        if (token.find('@') != std::string::npos) out.insert(text::to_lower(token));
        token.clear();
    };
    for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(t, pos);
        if (text::is_alphanumeric(c) || c == '@' || c == '.' || c == '_' || c == '+' || c == '-')
            token.append(t.substr(at, pos - at));
        else
            finish();
    }
    finish();
    return out;
}

}  // namespace tarnwick::work_text
