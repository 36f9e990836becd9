#include "daemon/import/records.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::import {

namespace {

struct KindName {
    std::string_view name;
    std::string_view display;
};

constexpr KindName kNames[] = {{"chatgpt", "ChatGPT"},   {"claude", "Claude"}, {"openclaw", "OpenClaw"},
                               {"hermes", "Hermes"},     {"obsidian", "Obsidian"}, {"notion", "Notion"},
                               {"markdown", "Markdown"}, {"granola", "Granola"}};

std::optional<std::int64_t> from_number(double x) {
    if (!std::isfinite(x) || !(x > 0)) return std::nullopt;
    if (x > 1e17)
        x /= 1e9;
    else if (x > 1e14)
        x /= 1e6;
    else if (x > 1e11)
        x /= 1e3;
    if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(x));
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// "YYYY-MM-DD?HH:MM:SS[.f]" then, by `offset`, "Z"/"z"/"+HH:MM" (required) or
// nothing. `seps` lists the accepted date/time separators.
std::optional<std::int64_t> parse_date_time(std::string_view s, std::string_view seps, bool offset) {
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || seps.find(s[10]) == std::string_view::npos || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    std::int64_t off = 0;
    if (offset) {
        if (pos >= s.size()) return std::nullopt;
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh, om;
            if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
                return std::nullopt;
            if (oh > 23 || om > 59) return std::nullopt;
            off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    return days * 86400 + h * 3600 + mi * 60 + std::min(sec, 59) + (sec == 60 ? 1 : 0) - off;
}

bool is_decimal_number(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any = true;
    }
    if (!any) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

}  // namespace

std::string_view source_name(ImportSourceKind kind) { return kNames[static_cast<int>(kind)].name; }
std::string_view source_display(ImportSourceKind kind) { return kNames[static_cast<int>(kind)].display; }

std::optional<std::int64_t> parse_timestamp(const nlohmann::json& v) {
    if (v.is_number()) return from_number(v.get<double>());
    if (!v.is_string()) return std::nullopt;
    const std::string_view s = text::trim_ws(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    if (auto t = parse_date_time(s, "Tt ", true)) return t;
    if (auto t = parse_date_time(s, "T", false)) return t;
    if (auto t = parse_date_time(s, " ", false)) return t;
    if (!is_decimal_number(s)) return std::nullopt;
    const std::string copy(s);
    return from_number(std::strtod(copy.c_str(), nullptr));
}

std::optional<std::string_view> normalize_role(std::string_view role) {
    const std::string r = text::to_lower_ascii(text::trim_ws(role));
    if (r == "user" || r == "human") return "user";
    if (r == "assistant" || r == "model" || r == "ai") return "assistant";
    return std::nullopt;
}

std::optional<std::string> content_text(const nlohmann::json& v) {
    if (v.is_string()) {
        const auto t = text::trim_ws(v.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    if (!v.is_array()) return std::nullopt;
    std::string out;
    bool any = false;
    for (const auto& e : v) {
        std::string_view part;
        if (e.is_string()) {
            part = text::trim_ws(e.get_ref<const std::string&>());
        } else if (e.is_object()) {
            auto it = e.find("text");
            if (it != e.end() && it->is_string()) part = text::trim_ws(it->get_ref<const std::string&>());
        }
        if (part.empty()) continue;
        if (any) out += '\n';
        out += part;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

std::string display_path(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

std::string cannot_read_error(const std::filesystem::path& p, std::string_view error) {
    return "cannot read " + display_path(p) + ": " + std::string(error);
}

}  // namespace tarnwick::import
