#include "core/assistant/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

namespace tarnwick::tools {
namespace {

TEST(ReadOnlyTools, PublishedInOrderWithUniqueNamesAndObjectSchemas) {
    const auto tools = read_only_tools();
    const std::vector<std::string> expected = {
        "search_memory",       "get_chronicle", "get_working_memory", "get_attention_context",
        "get_nudge_history",   "get_promises",  "get_work_context",   "get_memory_facts",
        "get_recent_activity", "get_snapshots", "read_session",       "search_wiki",
        "get_wiki_page",       "list_wiki",     "get_time_report",    "list_time_rules"};
    ASSERT_EQ(tools.size(), expected.size());
    std::set<std::string> names;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].name, expected[i]);
        names.insert(tools[i].name);
        const auto& s = tools[i].input_schema;
        EXPECT_EQ(s.at("type"), "object") << tools[i].name;
        EXPECT_TRUE(s.at("properties").is_object()) << tools[i].name;
        // Only these three top-level keys, and only the listed keywords per
        // parameter.
        for (const auto& [key, _] : s.items()) EXPECT_TRUE(key == "type" || key == "properties" || key == "required");
        for (const auto& [param, schema] : s.at("properties").items()) {
            for (const auto& [kw, _] : schema.items()) {
                static const std::set<std::string> allowed = {"type",    "description", "default", "minimum",
                                                              "maximum", "enum",        "items"};
                EXPECT_TRUE(allowed.count(kw)) << tools[i].name << "." << param << " has " << kw;
            }
        }
        EXPECT_FALSE(tools[i].description.empty());
    }
    EXPECT_EQ(names.size(), tools.size());
}

TEST(ReadOnlyTools, RequiredKeyAbsentEmptyOrListedPerTool) {
    struct Case {
        const char* tool;
        std::optional<std::vector<std::string>> required;
    };
    const std::vector<Case> cases = {
        {"search_memory", std::vector<std::string>{"query"}},
        {"get_chronicle", std::vector<std::string>{"level", "period"}},
        {"get_working_memory", std::nullopt},
        {"get_attention_context", std::vector<std::string>{}},
        {"get_nudge_history", std::vector<std::string>{}},
        {"get_promises", std::vector<std::string>{}},
        {"get_work_context", std::vector<std::string>{}},
        {"get_memory_facts", std::vector<std::string>{}},
        {"get_recent_activity", std::nullopt},
        {"get_snapshots", std::vector<std::string>{"ids"}},
        {"read_session", std::vector<std::string>{"app", "from", "to"}},
        {"search_wiki", std::vector<std::string>{"query"}},
        {"get_wiki_page", std::vector<std::string>{"slug"}},
        {"list_wiki", std::vector<std::string>{}},
        {"get_time_report", std::vector<std::string>{}},
        {"list_time_rules", std::nullopt},
    };
    const auto tools = read_only_tools();
    for (const auto& c : cases) {
        const auto it = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.name == c.tool; });
        ASSERT_NE(it, tools.end()) << c.tool;
        const auto& s = it->input_schema;
        if (!c.required) {
            EXPECT_FALSE(s.contains("required")) << c.tool;
        } else {
            ASSERT_TRUE(s.contains("required")) << c.tool;
            EXPECT_EQ(s.at("required").get<std::vector<std::string>>(), *c.required) << c.tool;
        }
    }
}

TEST(ReadOnlyTools, SerialisedSchemasKeepSortedKeysAndIntegerBounds) {
    struct Case {
        nlohmann::json schema;
        const char* text;
    };
    const std::vector<Case> cases = {
        {tool_defs::list_time_rules().input_schema, R"({"properties":{},"type":"object"})"},
        {tool_defs::get_attention_context().input_schema["properties"]["limit"],
         R"({"maximum":30,"minimum":1,"type":"integer"})"},
        {tool_defs::get_nudge_history().input_schema["properties"]["limit"],
         R"({"default":3,"maximum":10,"minimum":1,"type":"integer"})"},
        {tool_defs::get_promises().input_schema,
         R"({"properties":{"include_closed":{"type":"boolean"},"query":{"type":"string"}},"required":[],"type":"object"})"},
        {tool_defs::get_chronicle().input_schema["properties"]["level"],
         R"({"enum":["hour","day","week","month","year"],"type":"string"})"},
        {tool_defs::get_work_context().input_schema["properties"]["summary"],
         R"({"enum":["morning_brief","evening_wrap"],"type":"string"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.schema.dump(), c.text);

    const auto snapshots = tool_defs::get_snapshots().input_schema["properties"]["ids"];
    EXPECT_EQ(snapshots["items"].dump(), R"({"type":"string"})");
    EXPECT_EQ(snapshots["type"], "array");
}

TEST(ReadOnlyTools, BoundsOnlyWhereTheSchemaStatesThem) {
    // Limits that the descriptions mention ("max 30", "max 360", "max 20")
    // are guidance for the model, not schema bounds.
    int bounded = 0;
    for (const auto& t : read_only_tools()) {
        for (const auto& [param, schema] : t.input_schema["properties"].items()) {
            if (schema.contains("maximum") || schema.contains("minimum")) {
                ++bounded;
                EXPECT_TRUE(t.name == "get_attention_context" || t.name == "get_nudge_history") << t.name;
                EXPECT_TRUE(schema["maximum"].is_number_integer());
            }
            if (schema.contains("default")) {
                EXPECT_TRUE(schema["default"].is_number_integer()) << t.name;
            }
        }
    }
    EXPECT_EQ(bounded, 2);
    EXPECT_NE(tool_defs::search_memory().description.find("(first ~200 chars)**. \nIMPORTANT: the excerpt"),
              std::string::npos);
    EXPECT_NE(tool_defs::get_chronicle().description.find("'summarize last week'. \n\nChronicles"),
              std::string::npos);
    EXPECT_NE(tool_defs::get_recent_activity().description.find("(oldest \u2192 newest)"), std::string::npos);
    EXPECT_NE(tool_defs::list_time_rules().description.find("(project \u2190 app/domain/title matchers)"),
              std::string::npos);
}

TEST(ReadOnlyTools, EachCallBuildsAnIndependentEqualList) {
    auto a = read_only_tools();
    const auto b = read_only_tools();
    a[0].input_schema["properties"].erase("limit");
    a[1].description.clear();
    const auto c = read_only_tools();
    for (std::size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].description, c[i].description);
        EXPECT_EQ(b[i].input_schema, c[i].input_schema);
    }
}

}  // namespace
}  // namespace tarnwick::tools
