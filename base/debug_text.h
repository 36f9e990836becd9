// Values as diagnostics show them (log lines, bug reports, error details): a
// text in double quotes with its quotes, backslashes and control characters
// escaped, so that where it starts and ends is plain; a number as written;
// an absent value as "none".
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

std::string debug_text(std::string_view s);
inline std::string debug_text(const char* s) { return debug_text(std::string_view(s)); }
inline std::string debug_text(const std::string& s) { return debug_text(std::string_view(s)); }

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string debug_text(T v) {
    return std::to_string(v);
}

std::string debug_text(double v);
std::string debug_text(float v);

// A screen rectangle: "300x40 at 10,20" (size, then the top-left corner).
std::string debug_rect(double x, double y, double w, double h);

template <class T>
std::string debug_text(const std::optional<T>& v) {
    if (!v) return "none";
    return debug_text(*v);
}

}  // namespace tarnwick
