#include "daemon/server/reply.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::server {

RouteError::RouteError(const Error& e)
    : message(e.contexts().empty() ? e.message() : e.contexts().back()) {}

RouteError RouteError::inline_failure(std::string message, std::string kind,
                                      std::optional<std::string> detail) {
    RouteError e(std::move(message));
    e.kind = std::move(kind);
    e.detail = std::move(detail);
    return e;
}

RouteError RouteError::work_conflict(std::string message, std::string detail) {
    RouteError e(std::move(message));
    e.detail = std::move(detail);
    e.conflict = true;
    return e;
}

namespace {

std::string dump_value(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Length of the well-formed UTF-8 sequence at `i` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    auto tail = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!tail(1) || !tail(2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

// A string as the library writes it (quotes, backslashes and control
// characters escaped, everything else as it stands), with runs of plain
// bytes copied at once; text that is not well-formed UTF-8 is left to the
// library, which replaces what it cannot read.
void write_string(std::string& out, const std::string& s) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                out.resize(start);
                out += dump_value(nlohmann::json(s));
                return;
            }
            i += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        run = ++i;
    }
    out.append(s, run, std::string::npos);
    out += '"';
}

void write_json(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_json(out, member);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write_json(out, item);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::null: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        default: out += dump_value(v); return;
    }
}

}  // namespace

std::string dump_json(const nlohmann::json& value) {
    // Byte for byte what the library's compact dump writes, without its
    // character-by-character pass over every string.
    std::string out;
    write_json(out, value);
    return out;
}

namespace {

std::string with_head(std::string_view status_line, const std::string& body) {
    std::string out = fmt::format(
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status_line, body.size());
    out.reserve(out.size() + body.size());
    out += body;
    return out;
}

}  // namespace

std::string format_json_reply(const nlohmann::json& value) {
    return with_head("HTTP/1.1 200 OK", dump_json(value));
}

std::string format_error_reply(int status, std::string_view message, const std::optional<std::string>& kind,
                               const std::optional<std::string>& detail) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = message;
    if (kind) body["kind"] = *kind;
    if (detail) body["detail"] = *detail;
    return with_head(fmt::format("HTTP/1.1 {}", status), dump_json(body));
}

std::string format_route_error(const RouteError& e) {
    return format_error_reply(e.status(), e.message, e.kind, e.detail);
}

}  // namespace tarnwick::server
