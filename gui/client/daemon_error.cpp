#include "gui/client/daemon_error.h"

#include "base/json_read.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/desktop/markers.h"
#include "base/debug_text.h"
#include "base/unicode.h"
#include "core/net/http.h"

namespace tarnwick::gui::client {
namespace {

std::string opt_debug(const std::optional<std::string>& s) { return debug_text(s); }

}  // namespace

std::string DaemonError::display() const {
    return "daemon " + status + ": " + (foreign ? std::string("foreign listener on daemon port") : body);
}

std::string DaemonError::debug() const {
    return fmt::format("DaemonError {{ status: {:?}, body: {:?}, kind: {}, detail: {}, foreign: {} }}", status, body,
                       kind ? debug_name(*kind) : std::string("none"), opt_debug(detail),
                       foreign);
}

DaemonError decode_error_reply(int status, std::string_view body) {
    DaemonError e;
    e.status = status_text(status);
    e.body = text::from_utf8_lossy(body);
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        if (auto k = j.find("kind"); k != j.end() && k->is_string()) e.kind = kind_from_wire(k->get<std::string>());
        if (auto d = j.find("detail"); d != j.end() && d->is_string()) e.detail = d->get<std::string>();
    }
    e.foreign = !markers::is_daemon_error_body(body);
    return e;
}

Error ClientError::to_error() const {
    return Error(message, daemon ? "daemon_error" : transport ? "transport" : "");
}

ClientResult<nlohmann::json> decode_json_reply(int status, std::string_view body, bool note_repeats) {
    if (note_repeats)
        if (auto strict = json_read::parse_strict(body)) return std::move(*strict);
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded()) return j;
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i < body.size() && (body[i] == '[' || body[i] == '{')) {
        std::string why;
        try {
            auto ignored = nlohmann::json::parse(body);
            (void)ignored;
        } catch (const nlohmann::json::exception& e) {
            why = e.what();
        }
        return std::unexpected(ClientError::plain("error decoding daemon response body: " + why));
    }
    return std::unexpected(
        ClientError::plain("daemon " + status_text(status) + ": foreign listener on daemon port"));
}

}  // namespace tarnwick::gui::client
