#include "core/assistant/tools_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::tools {
namespace {

const ToolDefinition& find(const std::vector<ToolDefinition>& all, const std::string& name) {
    for (const auto& d : all)
        if (d.name == name) return d;
    throw std::runtime_error("no tool " + name);
}

TEST(ToolCatalogue, FortyDistinctToolsInOrderAndStable) {
    const auto a = build_tool_catalogue();
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(a.front().name, "update_promise");
    EXPECT_EQ(a.back().name, "get_tarnwick_info");
    EXPECT_EQ(a[2].name, "search_memory");
    EXPECT_EQ(a[26].name, "get_snapshots");
    std::set<std::string> names;
    for (const auto& d : a) names.insert(d.name);
    EXPECT_EQ(names.size(), 40u);
    const auto b = build_tool_catalogue();
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].input_schema, b[i].input_schema);
        EXPECT_EQ(a[i].description, b[i].description);
    }
    // The sixteen read-only tools are the shared builders' own.
    for (const auto& ro : read_only_tools()) EXPECT_EQ(find(a, ro.name).description, ro.description);
}

TEST(ToolCatalogue, SchemasSerialiseInByteOrder) {
    const auto all = build_tool_catalogue();
    EXPECT_EQ(find(all, "get_capture_status").input_schema.dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(get_recent_rewrite_tool().input_schema.dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    const auto work = find(all, "update_work").input_schema;
    EXPECT_EQ(work["required"], nlohmann::json::array({"id", "revision", "action"}));
    std::vector<std::string> keys, inner;
    for (auto& [k, v] : work["properties"].items()) keys.push_back(k);
    for (auto& [k, v] : work["properties"]["settings"]["properties"].items()) inner.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "id", "revision", "settings"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"deferred_until", "due_at", "note", "owner", "priority"}));
    EXPECT_EQ(work["properties"]["settings"]["additionalProperties"], false);
    EXPECT_EQ(work["properties"]["settings"]["properties"]["due_at"]["type"], nlohmann::json::array({"integer", "null"}));
    EXPECT_EQ(find(all, "get_attention_context").input_schema["required"], nlohmann::json::array());
    EXPECT_FALSE(find(all, "get_working_memory").input_schema.contains("required"));
    EXPECT_FALSE(find(all, "pause_capture").input_schema.contains("required"));
    EXPECT_EQ(find(all, "delete_reminder").input_schema["properties"]["rule_id"]["type"], "string");
    EXPECT_EQ(find(all, "delete_time_rule").input_schema["properties"]["rule_id"]["type"], "integer");
    EXPECT_EQ(find(all, "create_reminder").input_schema["properties"]["hour"]["default"], 9);
    EXPECT_EQ(find(all, "set_blacklist").input_schema["properties"]["rules"]["items"]["required"],
              nlohmann::json::array({"kind", "pattern"}));
    EXPECT_EQ(find(all, "remember_style_rule").input_schema["required"], nlohmann::json::array({"bullet", "kind"}));
}

TEST(ToolCatalogue, ParallelSafeTools) {
    EXPECT_TRUE(is_parallel_safe_tool("list_wiki"));
    EXPECT_TRUE(is_parallel_safe_tool("read_session"));
    for (const char* no : {"get_chronicle", "list_time_rules", "Search_Memory", ""}) EXPECT_FALSE(is_parallel_safe_tool(no));
}

}  // namespace
}  // namespace tarnwick::tools
