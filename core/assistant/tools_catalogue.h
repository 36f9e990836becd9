// The full list of tools the companion chat offers the language model: the
// sixteen read-only memory tools at their places, eight more reads and
// sixteen tools that change state, plus the chat's own get_recent_rewrite.
#pragma once

#include <string_view>
#include <vector>

#include "core/assistant/tools.h"

namespace tarnwick::tools {

// The 40 definitions in catalogue order, built anew on every call.
std::vector<ToolDefinition> build_tool_catalogue();
// The tool the companion chat appends after the catalogue.
ToolDefinition get_recent_rewrite_tool();
// The eight read tools whose calls may overlap (exact names only).
bool is_parallel_safe_tool(std::string_view name);

}  // namespace tarnwick::tools
