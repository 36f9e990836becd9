// The context a chat turn quietly attaches to the user's latest message:
// `<background_memory>` (a few memory search hits for the message) and
// `<recent_activity>` (the windows of the last 30 minutes). Both come from
// the daemon within 800 ms each; a late, failed or odd reply only leaves its
// block out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/workers.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::chat {

inline constexpr std::chrono::milliseconds kAmbientDeadline{800};

// The block for a `/search` reply ("" when no hit is accepted).
std::string background_memory_block(const nlohmann::json& hits);
// One line per recent-activity row with a snapshot, at most 12.
std::vector<std::string> recent_activity_lines(const nlohmann::json& rows);
// The block for a `/recent-activity` reply ("" without lines).
std::string recent_activity_block(const nlohmann::json& rows);

// Both blocks for the message text, fetched at once on threads of
// `workers`, each within `deadline`; the background block first. A text
// shorter than 12 bytes once trimmed is not searched.
std::string ambient_context(Workers& workers, const client::McpClient& daemon, std::string_view message,
                            std::chrono::milliseconds deadline = kAmbientDeadline);

}  // namespace tarnwick::gui::chat
