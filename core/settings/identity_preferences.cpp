#include "core/settings/identity_preferences.h"

#include <vector>

#include "base/unicode.h"

namespace tarnwick::identity {
namespace {

std::string section_name(std::string_view line) {
    std::string_view t = text::trim_ws(line);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = text::trim_ws(t);
    while (!t.empty() && t.back() == ':') t.remove_suffix(1);
    return text::to_lower(t);
}

bool known_heading(const std::string& name) {
    return name == "notification preferences" || name == "communication style" || name == "writing & code style" ||
           name == "language preferences" || name == "language";
}

}  // namespace

std::string preference_sections(std::string_view identity_text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < identity_text.size();) {
        const std::size_t nl = identity_text.find('\n', pos);
        std::string_view line = identity_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::string out;
    bool in_section = false, first = true;
    for (auto line : lines) {
        const bool known = known_heading(section_name(line));
        const bool heading = known || text::trim_ws_start(line).starts_with("#");
        if (heading) in_section = known;
        if (known || (!heading && in_section)) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
    }
    return std::string(text::truncate_chars(out, 4000));
}

}  // namespace tarnwick::identity
