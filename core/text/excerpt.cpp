#include "core/text/excerpt.h"

#include "base/unicode.h"

namespace tarnwick::text {

std::string truncate_chars_with_ellipsis(std::string_view s, std::size_t limit) {
    if (char_count(s) <= limit) return std::string(s);
    std::string out(truncate_chars(s, limit));
    out += "\u2026";
    return out;
}

std::vector<const ExampleEntry*> pick_user_examples(const std::vector<ExampleEntry>& entries) {
    constexpr std::size_t kMax = 4;
    std::vector<const ExampleEntry*> out;
    for (const auto& e : entries) {
        if (out.size() == kMax) break;
        if (!trim_ws(e.text).empty()) out.push_back(&e);
    }
    return out;
}

}  // namespace tarnwick::text
