// The memory tools that the assistant may call: their names, the guidance
// texts the language model reads, and the JSON Schema of their arguments.
// The same definitions are offered by the companion chat, the inline
// rewrite and the MCP bridge, so they are built in exactly one place.
#pragma once

#include <string>
#include <vector>

// A definition owns its schema as a JSON value; callers serialise it or
// embed it in larger documents, so the full type is needed here.
#include <nlohmann/json.hpp>

namespace tarnwick::tools {

struct ToolDefinition {
    std::string name;
    std::string description;
    // Always an object: "type": "object", "properties" and, for some tools,
    // "required". Keys are kept in byte order of their names.
    nlohmann::json input_schema;
};

// One builder per read-only memory tool. Each returns a fresh definition.
namespace tool_defs {
ToolDefinition search_memory();
ToolDefinition get_chronicle();
ToolDefinition get_working_memory();
ToolDefinition get_attention_context();
ToolDefinition get_nudge_history();
ToolDefinition get_promises();
ToolDefinition get_work_context();
ToolDefinition get_memory_facts();
ToolDefinition get_recent_activity();
ToolDefinition get_snapshots();
ToolDefinition read_session();
ToolDefinition search_wiki();
ToolDefinition get_wiki_page();
ToolDefinition list_wiki();
ToolDefinition get_time_report();
ToolDefinition list_time_rules();
}  // namespace tool_defs

// The sixteen read-only memory tools in their published order (the order of
// the builders above), built anew on every call.
std::vector<ToolDefinition> read_only_tools();

}  // namespace tarnwick::tools
