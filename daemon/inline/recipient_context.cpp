#include "daemon/inline/recipient_context.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/text.h"

namespace tarnwick::inline_windows {

namespace {

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// A long run of hexadecimal digits with a decimal digit in it: an id, a key
// or a hash, never something worth telling the model.
bool holds_hex_identifier(std::string_view t) {
    std::string token;
    auto check = [&] {
        bool digit = false, hex = token.size() >= 16;
        for (char ch : token) {
            hex = hex && is_hex(ch);
            digit = digit || (ch >= '0' && ch <= '9');
        }
        const bool hit = hex && digit;
        token.clear();
        return hit;
    };
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(t, pos);
        const bool part = cp == '-' || (cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp))) || text::is_alphanumeric(cp);
        if (!part) {
            if (check()) return true;
        } else if (cp != '-') {
            token.append(t.substr(start, pos - start));
        }
    }
    return check();
}

constexpr std::array<std::string_view, 16> kChromePhrases = {
    "subscription", "tenant",      "directory (",    "onmicrosoft.com", "admin center", "owner role",
    "role permissions", "permissions on", "primary login", "login for", "credential", "password",
    "api key",      "access token", "organization id", "resource '"};

std::string_view strip_bullets(std::string_view t) {
    t = text::trim_ws(t);
    for (;;) {
        if (t.starts_with("*") || t.starts_with("-")) t.remove_prefix(1);
        else if (t.starts_with("\u2022")) t.remove_prefix(3);
        else break;
    }
    return text::trim_ws(t);
}

}  // namespace

void clean_screen_context(std::vector<std::string>& seen_keys, std::string_view candidate,
                          std::optional<std::string> label, std::vector<ContextExcerpt>& excerpts) {
    const std::string_view t = strip_bullets(candidate);
    if (text::char_count(t) < 12) return;
    const std::string l = text::to_lower(t);
    if (l.find(" \u2022 ") != std::string::npos) return;
    if (l.starts_with("file ") || l.starts_with("open ") || l.starts_with("click ")) return;
    if (l.find("show trimmed content") != std::string::npos) return;
    const std::size_t words = text::split_ws(l).size();
    if (words < 3) return;
    if (l.find("http") != std::string::npos && words < 5) return;
    for (auto p : kChromePhrases)
        if (l.find(p) != std::string::npos) return;
    if (t.find("[[") != std::string_view::npos) return;
    if (holds_hex_identifier(t)) return;
    const auto set = text::word_set(t);
    std::vector<std::string> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    std::string key;
    for (const auto& w : sorted) {
        if (!key.empty()) key.push_back(' ');
        key += w;
    }
    if (std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end()) return;
    seen_keys.push_back(std::move(key));
    excerpts.push_back({std::string(t), std::move(label)});
}

std::optional<std::string> next_alias_full_name(AliasCursor& cur) {
    if (cur.remaining == 0 || !cur.aliases) return std::nullopt;
    --cur.remaining;
    while (cur.pos < cur.aliases->size()) {
        const std::string_view a = text::trim_ws((*cur.aliases)[cur.pos++]);
        if (a.empty() || a.find('@') != std::string_view::npos) continue;
        if (text::iequals_ascii(a, cur.reference)) continue;
        if (!text::has_white_space(a) || text::char_count(a) > 40) continue;
        return std::string(a);
    }
    return std::nullopt;
}

}  // namespace tarnwick::inline_windows
