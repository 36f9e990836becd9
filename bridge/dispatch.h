// Turning a `tools/call` into exactly one GET route of the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::bridge {

class DaemonClient;
class UsageReporter;

struct RoutePath {
    std::string path;  // begins with "/", query included
};
// `get_snapshots` without any id: answered without a request.
struct NoIds {};
struct UnknownTool {};
using Route = std::variant<RoutePath, NoIds, UnknownTool>;

// The daemon route of a tool call, with the bridge's defaults and limits.
// Arguments of the wrong type count as missing.
Route route_for_tool(const std::string& name, const nlohmann::json& arguments);

struct DispatchContext {
    DaemonClient& daemon;
    UsageReporter& usage;
    std::optional<std::filesystem::path> exe_folder;
    // How long a call may wait for the daemon to become ready.
    std::chrono::milliseconds ready_wait = std::chrono::seconds(60);
};

// The tool result ({"content": [{"type": "text", "text": ...}]}) or the
// error text for the MCP client.
Result<nlohmann::json> call_tool(const nlohmann::json& request, DispatchContext& ctx);

}  // namespace tarnwick::bridge
