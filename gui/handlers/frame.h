// The shape shared by the commands that forward one request to the daemon:
// a fresh daemon client from the settings on every call, one GET or POST,
// and the reply (or the failure's one-line text) handed to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/settings/config.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::sidecar {
class Supervisor;
}
namespace tarnwick::gui::health {
class HealthMonitor;
}

namespace tarnwick::gui::handlers {

using nlohmann::json;

// What the daemon commands reach of the desktop program beside the daemon.
struct DaemonCommandDeps {
    std::weak_ptr<sidecar::Supervisor> supervisor;
    std::weak_ptr<health::HealthMonitor> health;
    // Analytics capture; unset means analytics are off.
    std::function<void(const std::string&, const nlohmann::json&)> analytics;
    // The program's daemon clients (which follow the supervisor's move) and
    // its settings.
    std::shared_ptr<const client::DaemonClients> daemons;
    // Why sharing rewrites cannot work now (no session), in the words the
    // pages show; unset: the daemon is asked and answers for itself.
    std::function<std::optional<std::string>(const config::Config&)> sharing_unavailable;
    // Set: the calls keep this listener proof (a caller that calls again and
    // again, such as the health loop's pause sync).
    std::shared_ptr<listener_proof::KeptProof> proof;
};

// Error with the one-line text a page shows.
inline std::unexpected<Error> fail_text(std::string text) { return fail(std::move(text)); }

// Loads the settings and builds a client for their port.
Result<client::McpClient> command_client(const DaemonCommandDeps& deps);
// A client for the configured port, or where the daemon moved from it.
client::ClientResult<client::McpClient> daemon_client(const DaemonCommandDeps& deps, std::uint16_t configured);

Result<json> forward_get(const DaemonCommandDeps& deps, const api::Route& route, const client::Query& query = {});
Result<json> forward_post(const DaemonCommandDeps& deps, const api::Route& route, const json& body,
                          std::chrono::milliseconds timeout = client::kRequestTimeout);

// An optional non-negative integer argument (missing or null is none).
Result<std::optional<std::uint64_t>> opt_unsigned(const json& args, const CommandContext& ctx, std::string_view key);

// Tells the windows and the tray about the capture pause, when a host runs.
void capture_paused_changed(CommandContext& ctx, bool paused, std::optional<long long> recheck_s);

// Reads /capture/status, mirrors `paused` to the windows and schedules a
// re-check at the end of a timed pause. The paused flag, or the error.
Result<bool> fetch_capture_pause_state(const DaemonCommandDeps& deps, CommandContext& ctx);

}  // namespace tarnwick::gui::handlers
