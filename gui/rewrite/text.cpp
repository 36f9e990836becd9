#include "gui/rewrite/text.h"

#include <array>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

std::size_t count_utf8_chars(std::string_view text) { return char_count(text); }

std::string truncate_chars_with_marker(std::string_view text, std::size_t limit) {
    const std::size_t total = count_utf8_chars(text);
    if (total <= limit) return std::string(text);
    std::string out(truncate_chars(text, limit));
    out += "…[+" + std::to_string(total - limit) + " chars]";
    return out;
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t limit) {
    if (count_utf8_chars(text) <= limit) return std::string(text);
    std::string out(truncate_chars(text, limit));
    out += "…";
    return out;
}

bool looks_like_instruction(std::string_view text) {
    static constexpr std::array<std::string_view, 24> kOpeners = {
        "/t ",      "/tarnwick ", "tarnwick ",  "write ",     "draft ",     "reply ",     "respond ",  "summarize ",
        "summarise ", "make ",    "rewrite ",   "polish ",    "improve ",   "translate ", "turn this ", "make this ",
        "please ",  "skriv ",     "svara ",     "sammanfatta ", "översätt ", "förbättra ", "gör ",      "snälla "};
    const std::string lower = to_lower(trim_ws_start(text));
    for (auto p : kOpeners)
        if (std::string_view(lower).starts_with(p)) return true;
    return false;
}

std::string trimmed(std::string_view text) { return std::string(trim_ws(text)); }

std::optional<std::string> match_prefix_loose(std::string_view prefix, std::string_view text) {
    const std::string p = text::collapse_ws(prefix);
    if (p.empty()) return std::nullopt;
    const std::string t = text::collapse_ws(text);
    if (!std::string_view(t).starts_with(p)) return std::nullopt;
    if (t.size() > p.size() && t[p.size()] != ' ') {
        std::size_t pos = 0;
        char32_t last = 0;
        while (pos < p.size()) last = next_code_point(p, pos);
        if (text::is_alphanumeric(last)) return std::nullopt;
    }
    std::size_t need = 0;
    for (std::size_t pos = 0; pos < prefix.size();)
        if (!is_white_space(next_code_point(prefix, pos))) ++need;
    std::size_t pos = 0;
    while (need > 0 && pos < text.size())
        if (!is_white_space(next_code_point(text, pos))) --need;
    return std::string(trim_ws_start(text.substr(pos)));
}

}  // namespace tarnwick::gui::rewrite
