#include "core/settings/identity.h"

#include "base/unicode.h"

namespace tarnwick::identity {

std::optional<std::string> parse_name_line(std::string_view text) {
    for (int n = 0; n < 10 && !text.empty(); ++n) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("Name:")) continue;
        auto value = text::trim_ws(line.substr(5));
        if (value.empty() || text::to_lower_ascii(value) == "unknown") return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace tarnwick::identity
