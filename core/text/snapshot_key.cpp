#include "core/text/snapshot_key.h"

#include <algorithm>
#include <array>

#include "base/sha256.h"
#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::snapshot_key {

namespace {

// Query keys removed before hashing (compared after ASCII lower-casing);
// "v" is handled apart (only cache-buster values go).
constexpr std::array<std::string_view, 28> TRACKING_PARAMS = {
    "_",          "t",          "ts",          "_t",          "cb",       "_ga",      "_gl",
    "ref",        "spm",        "gclid",       "yclid",       "dclid",    "utm_id",   "gbraid",
    "wbraid",     "fbclid",     "mc_cid",      "mc_eid",      "igshid",   "msclkid",  "ref_src",
    "ref_url",    "utm_term",   "sr_share",    "utm_source",  "utm_medium", "utm_content", "utm_campaign",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool cache_buster(std::string_view v) {
    if (v.size() >= 10 && std::all_of(v.begin(), v.end(), is_digit)) return true;
    if (v.size() < 16) return false;
    bool digit = false, letter = false;
    for (char c : v) {
        if (is_digit(c)) digit = true;
        else if (is_alpha(c)) letter = true;
        else if (c != '-' && c != '_') return false;
    }
    return digit && letter;
}

void strip_repeated(std::string_view& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

std::string content_hash_hex(std::string_view a, std::string_view b, const std::optional<std::string>& url) {
    std::string data;
    data.reserve(a.size() + b.size() + 2 + (url ? url->size() : 0));
    data.append(a);
    data.push_back('\0');
    data.append(b);
    data.push_back('\0');
    if (url) data.append(normalize_url(*url));
    return sha256_hex(data);
}

bool is_tracking_param(std::string_view piece) {
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (key.empty()) return false;
    std::string k = text::to_lower_ascii(key);
    if (k == "v") return cache_buster(value);
    return std::find(TRACKING_PARAMS.begin(), TRACKING_PARAMS.end(), k) != TRACKING_PARAMS.end();
}

std::string normalize_url(std::string_view url) {
    std::string_view s = text::trim_ws(url);
    if (s.empty()) return {};
    s = s.substr(0, s.find('#'));
    auto q = s.find('?');
    if (q == std::string_view::npos) return std::string(s);
    std::string_view base = s.substr(0, q), query = s.substr(q + 1);
    std::string out(base);
    bool first = true;
    size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (piece.empty() || is_tracking_param(piece)) continue;
        out.push_back(first ? '?' : '&');
        out.append(piece);
        first = false;
    }
    return out;
}

std::optional<std::string> site_key(const std::optional<std::string>& url, std::string_view app) {
    if (url) {
        std::string_view s = *url;
        strip_repeated(s, "https://");
        strip_repeated(s, "http://");
        s = s.substr(0, s.find('/'));
        s = s.substr(0, s.find('?'));
        strip_repeated(s, "www.");
        if (!s.empty()) return text::to_lower(s);
    }
    std::string l = text::to_lower(app);
    auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return l.find(w) != std::string::npos; });
    };
    // The program table's browsers, editors and terminals by name, and the
    // words their names share.
    if (text::is_browser(app) || has({"chrome", "brave", "edge", "firefox"})) return std::nullopt;
    if (text::is_code_editor(app) || text::is_text_editor(app) || has({"cursor", "code", "vim", "nvim"}))
        return std::string("editor");
    if (text::is_terminal(app) || has({"terminal"})) return std::string("terminal");
    if (has({"slack"})) return std::string("slack");
    return l;
}

std::string app_name_from_exe(std::string_view name) {
    std::string_view t = text::trim_ws(name);
    if (t.size() >= 4) {
        std::string_view tail = t.substr(t.size() - 4);
        if (tail == ".exe" || tail == ".EXE" || tail == ".app" || tail == ".APP") t.remove_suffix(4);
    }
    return text::to_lower(t);
}

}  // namespace tarnwick::snapshot_key
