#include "core/text/page_alias.h"

#include "base/unicode.h"

namespace tarnwick::page_alias {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool holds_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

std::string decode_query_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::optional<std::string> aliased_url(std::string_view url) {
    if (url.size() <= 6) return std::nullopt;
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        if (url.size() == 7 || !url.starts_with("https://")) return std::nullopt;
        rest = url.substr(8);
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path_query = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;

    const auto q = path_query.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : path_query.substr(q + 1);
    std::optional<std::string> as, as_path, editor;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos && eq + 1 < piece.size()) {
            const std::string_view name = piece.substr(0, eq);
            const std::string value = decode_query_value(piece.substr(eq + 1));
            if (name == "as") as = value;
            else if (name == "as_path") as_path = value;
            else if (name == "editor") editor = value;
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    if (!as) return std::nullopt;
    std::string_view alias = text::trim_ws(*as);
    while (!alias.empty() && alias.front() == '/') alias.remove_prefix(1);
    while (!alias.empty() && alias.back() == '/') alias.remove_suffix(1);
    if (alias.empty() || holds_any(alias, "/? #")) return std::nullopt;
    const std::string path = as_path ? *as_path : "/e2e/" + editor.value_or("field");
    if (path.empty() || path.front() != '/' || path.starts_with("//") || holds_any(path, " ?#")) return std::nullopt;
    return "https://" + std::string(alias) + path;
}

}  // namespace tarnwick::page_alias
