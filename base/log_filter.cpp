#include "base/log_filter.h"

#include "base/unicode.h"

namespace tarnwick {

std::string effective_log_filter(std::optional<std::string_view> env_value) {
    std::string_view base = DEFAULT_LOG_FILTER;
    if (env_value) {
        auto t = text::trim_ws(*env_value);
        if (!t.empty()) base = t;
    }
    std::string out(base);
    for (auto lib : LIBRARY_LOG_TARGETS) {
        bool mentioned = false;
        std::string_view rest = base;
        while (!mentioned) {
            auto comma = rest.find(',');
            auto directive = rest.substr(0, comma);
            auto target = text::trim_ws(directive.substr(0, directive.find_first_of("[=")));
            if (target == lib || (target.starts_with(lib) && target.substr(lib.size()).starts_with("::")))
                mentioned = true;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        if (!mentioned) {
            out += ',';
            out += lib;
            out += "=info";
        }
    }
    return out;
}

std::string host_without_www(std::string_view url) {
    auto s = text::trim_ws(url);
    if (s.empty()) return {};
    if (auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
    if (auto p = s.find_first_of("#/?"); p != std::string_view::npos) s = s.substr(0, p);
    if (s.size() > 3 && s.starts_with("www.")) s.remove_prefix(4);
    return std::string(text::trim_ws(s));
}

}  // namespace tarnwick
