#include "gui/client/health.h"

#include <thread>

#include "core/api/client_replies.h"
#include "core/desktop/markers.h"

namespace tarnwick::gui::client {
namespace {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

}  // namespace

StartingInfo read_starting_info(const nlohmann::json& j) {
    StartingInfo s;
    if (!j.is_object()) return s;
    s.phase = string_member(j, "phase");
    s.detail = string_member(j, "detail");
    if (auto it = j.find("progress"); it != j.end() && it->is_number()) s.progress = it->get<float>();
    s.heartbeat_age_ms = non_negative_integer(j, "heartbeat_age_ms");
    s.phase_elapsed_ms = non_negative_integer(j, "phase_elapsed_ms");
    return s;
}

DaemonHealth classify_health_reply(int status, std::string_view body) {
    const auto origin = markers::parse_daemon_health(static_cast<std::uint16_t>(status), body);
    if (origin == markers::HealthReplyOrigin::NotOurs) return {DaemonHealth::Kind::Foreign, {}};
    const auto j = nlohmann::json::parse(body, nullptr, false);
    auto st = string_member(j, "status");
    if (st && st->size() == 8) {
        std::string lower = *st;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "starting") return {DaemonHealth::Kind::Starting, read_starting_info(j), j};
    }
    return {DaemonHealth::Kind::Ready, {}, j.is_discarded() ? nlohmann::json() : j};
}

DaemonHealth fetch_health(const McpClient& c) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // /health is read through the listener proof: a program that only
        // imitates the daemon's answer is foreign, and never gets the token.
        const auto check = c.check_listener(std::chrono::milliseconds(kRequestTimeout));
        if (check.kind == McpClient::ListenerCheck::Kind::Foreign) return {DaemonHealth::Kind::Foreign, {}};
        if (check.kind == McpClient::ListenerCheck::Kind::Ours)
            return classify_health_reply(check.health.status, check.health.body);
        if (check.timed_out || attempt == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 150 : 400));
    }
    return {DaemonHealth::Kind::Unreachable, {}};
}

bool wait_until_ready(const McpClient& c, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto h = fetch_health(c);
        if (h.kind == DaemonHealth::Kind::Ready) return true;
        if (h.kind != DaemonHealth::Kind::Starting) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

ClientResult<AxStatus> fetch_ax_trusted(const McpClient& c) {
    auto r = c.get_json(api::routes::get_ax_trusted);
    if (!r) return std::unexpected(r.error());
    if (!r->is_object() || !r->contains("trusted") || !(*r)["trusted"].is_boolean())
        return std::unexpected(ClientError::plain("Accessibility status missing boolean trusted field"));
    const auto reply = api::record_from_reply<api::AxTrustedReply>(*r);
    AxStatus s{.trusted = reply.trusted, .working = reply.working};
    // An uptime taken as 0 when the reply has none would make any untrusted
    // answer look like one from a daemon that just started.
    if (auto it = r->find("control"); it != r->end() && it->is_boolean()) s.control = reply.control;
    if (auto it = r->find("uptime_s"); it != r->end() && it->is_number_unsigned()) s.uptime_s = reply.uptime_s;
    return s;
}

AccessibilityStatus check_ax_trusted(const McpClient* c) {
    AccessibilityStatus s;
    if (!c) return s;
    if (auto ax = fetch_ax_trusted(*c)) {
        s.trusted = ax->trusted;
        s.working = ax->working;
        s.daemon_reachable = true;
    } else {
        s.daemon_starting = fetch_health(*c).kind != DaemonHealth::Kind::Unreachable;
    }
    return s;
}

ClientResult<bool> request_accessibility_permission(const McpClient& c) {
    auto r = c.post_json(api::routes::post_request_accessibility_permission, nlohmann::json::object(), std::chrono::seconds(15));
    if (!r) return std::unexpected(r.error());
    return api::record_from_reply<api::AccessibilityPermissionReply>(*r).trusted;
}

}  // namespace tarnwick::gui::client
