// The bridge's reports of its own use: a usage count per forwarded tool
// call and a client heartbeat, both to the daemon, and product analytics
// events to the analytics relay when the user's settings allow it. None of
// them ever delays or changes an MCP reply.
#pragma once

#include "core/desktop/app_version.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::bridge {

class DaemonClient;

inline constexpr const char* kAppVersion = app_version::APP_VERSION_TEXT;

// Where analytics events go; absent means analytics are off.
struct AnalyticsChannel {
    std::string capture_url;  // the relay's ".../capture/" address
    std::string project_key;
};

// The analytics channel as the settings file configures it, with the same
// keys and the same rule as the daemon's own events: off unless both an
// address and a project key are set, and always off in test mode.
std::optional<AnalyticsChannel> analytics_channel_from_settings(const std::filesystem::path& config_file);

// The signed-in account's id from `session.json`, or nothing when the file
// is missing, unreadable, malformed or names no account.
std::optional<std::string> session_user_id(const std::filesystem::path& session_file);

// The longest a usage count waits for the tool calls being answered.
inline constexpr std::chrono::milliseconds kCountHoldLimit{2000};

class UsageReporter {
public:
    UsageReporter(std::shared_ptr<DaemonClient> daemon, std::filesystem::path session_file,
                  std::optional<AnalyticsChannel> analytics,
                  std::chrono::milliseconds heartbeat_period = std::chrono::seconds(60),
                  std::chrono::milliseconds count_hold_limit = kCountHoldLimit);
    // Stops the heartbeat and the sender, drops what still waits to be
    // sent, and joins both threads (a send in progress ends first).
    ~UsageReporter();
    UsageReporter(const UsageReporter&) = delete;
    UsageReporter& operator=(const UsageReporter&) = delete;

    // Sends one analytics event in the background, on the reporter's sender
    // thread (dropped when analytics are off or nobody is signed in).
    void track_event(const std::string& name, nlohmann::json properties);

    // Counts one MCP call with the daemon, in the background. The count is
    // sent once no tool call is being answered (or after the hold limit,
    // `kCountHoldLimit` unless given, at most), so the daemon's write of it never runs
    // beside the request whose answer the client waits for.
    void count_mcp_call();

    // A tool call's answer is being worked out and written, from the
    // readiness check to the reply; the two are called in pairs.
    void answering_started();
    void answering_finished();

    // Keeps the connected client's last-seen time fresh. The first call
    // starts the one heartbeat thread; later calls only change the body it
    // sends.
    void start_heartbeat(const nlohmann::json& hello);

    // Returns when no analytics event or usage count waits or is being
    // sent, or after `limit`.
    void wait_for_pending_sends(std::chrono::milliseconds limit = std::chrono::seconds(2));

    int heartbeat_threads_started() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::bridge
