#include "daemon/server/reply.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/unicode.h"

namespace tarnwick::server {

namespace {

// The primary SQLite result code of an error code "sqlite:<extended>".
std::optional<int> sqlite_primary(std::string_view code) {
    if (!code.starts_with("sqlite:")) return std::nullopt;
    int v = 0;
    const char* end = code.data() + code.size();
    auto [p, ec] = std::from_chars(code.data() + 7, end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v & 0xff;
}

constexpr int kSqliteReadOnly = 8;  // SQLITE_READONLY
constexpr int kSqliteFull = 13;     // SQLITE_FULL

}  // namespace

int client_status_for_code(std::string_view code) {
    // The store cannot take the write: the disk is full (507), or the data
    // is on a read-only disk or folder (503) - the machine's state, not a
    // fault of the daemon, and said so.
    if (const auto p = sqlite_primary(code)) {
        if (*p == kSqliteFull) return 507;
        if (*p == kSqliteReadOnly) return 503;
    }
    if (code == kBadRequestCode || code == kInvalidBodyCode) return 400;
    if (code == kSignedOutCode) return 403;
    if (code == kNoSuchItemCode) return 404;
    if (code == kStateConflictCode) return 409;
    if (code == kTooLargeCode) return 413;
    if (code == kModelUnavailableCode) return 503;
    return 0;
}

RouteError::RouteError(const Error& e)
    : message(e.contexts().empty() ? e.message() : e.contexts().back()),
      client_status(client_status_for_code(e.code())) {
    if (const auto p = sqlite_primary(e.code())) {
        if (*p == kSqliteFull)
            message = "the disk that holds Tarnwick's data is full, so nothing new can be saved (" + message +
                      "); free some space on it";
        else if (*p == kSqliteReadOnly)
            message = "Tarnwick's data folder is read-only, so nothing can be saved (" + message +
                      "); make the folder writable again";
    }
}

RouteError RouteError::client_error(int status, std::string message) {
    RouteError e(std::move(message));
    e.client_status = status >= 400 && status <= 499 ? status : 400;
    return e;
}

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

// A string as the library writes it; text that is not well-formed UTF-8
// is left to the library, which replaces what it cannot read.
void write_string(std::string& out, const std::string& s) {
    if (text::is_valid_utf8(s))
        json_string::append(out, s);
    else
        out += dump_value(nlohmann::json(s));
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

std::string with_head(std::string_view status_line, const std::string& body, AfterReply after) {
    std::string out = fmt::format("{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
                                  status_line, body.size(), connection_line(after));
    out.reserve(out.size() + body.size());
    out += body;
    return out;
}

}  // namespace

std::string_view connection_line(AfterReply after) {
    return after == AfterReply::close ? std::string_view("Connection: close\r\n") : std::string_view();
}

std::string format_json_reply(const nlohmann::json& value, AfterReply after) {
    return with_head("HTTP/1.1 200 OK", dump_json(value), after);
}

std::string format_error_reply(int status, std::string_view message, const std::optional<std::string>& kind,
                               const std::optional<std::string>& detail, AfterReply after) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = message;
    if (kind) body["kind"] = *kind;
    if (detail) body["detail"] = *detail;
    return with_head(fmt::format("HTTP/1.1 {}", status), dump_json(body), after);
}

std::string format_route_error(const RouteError& e, AfterReply after) {
    return format_error_reply(e.status(), e.message, e.kind, e.detail, after);
}

}  // namespace tarnwick::server
