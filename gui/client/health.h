// The daemon's health as the desktop program sees it: one /health read
// classified as unreachable, starting (with its boot progress), ready, or
// some other program; the wait for readiness; the accessibility status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/api/client_replies.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::client {

struct StartingInfo {
    std::optional<std::string> phase;
    std::optional<std::string> detail;
    std::optional<float> progress;
    std::optional<std::uint64_t> heartbeat_age_ms;
    std::optional<std::uint64_t> phase_elapsed_ms;
    bool operator==(const StartingInfo&) const = default;
};

struct DaemonHealth {
    enum class Kind { Unreachable, Starting, Ready, Foreign };
    Kind kind = Kind::Unreachable;
    StartingInfo starting;  // meaningful for Starting only
    // The /health document as read (Starting and Ready; null otherwise), for
    // what else it carries (the repair of a start).
    nlohmann::json document;
};

// Reads a StartingInfo from a /health reply object by the lenient rules.
StartingInfo read_starting_info(const nlohmann::json& reply);

// Classifies one reply (any status) to GET /health.
DaemonHealth classify_health_reply(int status, std::string_view body);

// Up to three attempts (150 ms, 400 ms apart; a time-out ends at once).
DaemonHealth fetch_health(const McpClient& c);
// True once the daemon reads Ready; false at once for Unreachable/Foreign,
// or when it is still starting at the deadline.
bool wait_until_ready(const McpClient& c, std::chrono::milliseconds timeout);

// The daemon's /ax-trusted reply; an error when it says nothing of
// `trusted`. A reply that leaves out its control or its uptime leaves them
// unknown.
struct AxStatus {
    bool trusted = false;
    bool working = true;
    std::optional<bool> control;
    std::optional<std::uint64_t> uptime_s;
};
ClientResult<AxStatus> fetch_ax_trusted(const McpClient& c);

// The screen-access permission as the program shows it: the daemon's answer
// when it gives one; otherwise whether the daemon is starting (it answers
// something on its port) or gone. Never fails; without a client the daemon
// counts as unreachable.
struct AccessibilityStatus {
    bool trusted = true;
    bool working = false;
    bool daemon_reachable = false;
    bool daemon_starting = false;
};
AccessibilityStatus check_ax_trusted(const McpClient* c);
ClientResult<bool> request_accessibility_permission(const McpClient& c);

}  // namespace tarnwick::gui::client
