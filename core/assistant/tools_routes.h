// Which daemon routes each assistant tool calls: the one table the
// companion chat's tool dispatch and the MCP bridge both read, beside the
// tool catalogue. How a tool's arguments become the route's query or body
// stays with each caller (their defaults and limits differ).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/api/routes.h"

namespace tarnwick::tools {

struct ToolRoute {
    std::string_view tool;
    // The routes the tool calls, in the order of their replies; a tool
    // answered without the daemon has none.
    std::array<const api::Route*, 4> routes{};
    // Changes the user's data or settings: runs only after the user's yes.
    bool writes = false;

    // The tool's first route (every tool with routes has one).
    const api::Route& route() const { return *routes[0]; }
};

// Every tool of the catalogue that either caller dispatches (all but the
// two account tools, which go to the account service), read tools first.
std::span<const ToolRoute> tool_routes();
// The entry of a tool, or none for a name that is no tool.
const ToolRoute* find_tool_route(std::string_view tool);
bool is_write_tool(std::string_view tool);

}  // namespace tarnwick::tools
