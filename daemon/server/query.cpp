#include "daemon/server/query.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"

namespace tarnwick::server {

namespace {

using text::iequals_ascii;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split_commas(std::string_view v, bool trim) {
    std::vector<std::string> out;
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view piece = v.substr(0, comma);
        if (trim) piece = text::trim_ws(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> query_text(const QueryMap& q, std::string_view key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return std::string_view(it->second);
}

bool query_flag(std::optional<std::string_view> v) { return v && (*v == "1" || *v == "true"); }

std::optional<bool> query_opt_flag(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return *v == "1" || *v == "true";
}

bool query_flag_default_true(const QueryMap& q, std::string_view key) {
    auto v = query_text(q, key);
    return !(v && (*v == "0" || iequals_ascii(*v, "false")));
}

std::optional<std::uint64_t> query_u64(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    std::string_view s = *v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

std::optional<std::int64_t> query_i64(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    std::string_view s = *v;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    std::string text = neg ? "-" + std::string(s) : std::string(s);
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::string> query_trimmed(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(text::trim_ws(*v));
}

std::optional<std::vector<std::string>> query_list(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return split_commas(*v, false);
}

std::optional<std::vector<std::string>> query_trimmed_list(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return split_commas(*v, true);
}

std::uint64_t query_u64_clamped(const QueryMap& q, std::string_view key, std::uint64_t def, std::uint64_t lo,
                                std::uint64_t hi) {
    return std::clamp(query_u64(query_text(q, key)).value_or(def), lo, hi);
}

}  // namespace tarnwick::server
