#include "core/api/rewrite_example.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::api {
namespace {

using nlohmann::json;

json full_object() {
    return json{{"schema_version", 1},
                {"rewrite_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                {"owner", "user-1"},
                {"app_version", "1.2.3"},
                {"started_at", 1700000000},
                {"started_at_ms", 1700000000123},
                {"delivered_at", 1700000003},
                {"app", "slack"},
                {"domain", ""},
                {"url", ""},
                {"window_title", "general"},
                {"trigger", "left_control"},
                {"original_draft", "hi there"},
                {"edit_instruction", nullptr},
                {"memory_snapshot", {{"identity", "Ada"}}},
                {"memory_snapshot_truncated", false},
                {"requests", json::array({{{"messages", json::array()}}})},
                {"capture_truncated", false},
                {"raw_model_output", "Hi!"},
                {"generated_output", "Hi!"},
                {"delivered_output", "Hi!"},
                {"outcome", "completed"},
                {"metrics", {{"ttft_ms", 5}, {"first_byte_ms", 2}}}};
}

std::string error_of(const std::string& text) {
    auto r = deserialize_example(text);
    return r ? std::string("<ok>") : r.error().message();
}

TEST(RewriteExampleRead, ObjectAndArrayFormsGiveTheSameRecord) {
    json o = full_object();
    auto a = deserialize_example(o.dump());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->delivered_at, 1700000003);
    EXPECT_FALSE(a->edit_instruction);

    json arr = json::array();
    for (auto k : example_keys()) arr.push_back(o[std::string(k)]);
    auto b = deserialize_example(arr.dump());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*a, *b);

    // Optional keys absent read as none, like null.
    for (auto k : {"delivered_at", "original_draft", "edit_instruction", "raw_model_output", "generated_output",
                   "delivered_output"})
        o.erase(k);
    auto c = deserialize_example("  " + o.dump() + "\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->delivered_at);
    EXPECT_FALSE(c->delivered_output);

    // Unknown members are skipped whatever they hold.
    o["extra"] = {{"deep", json::array({1, 2})}};
    EXPECT_TRUE(deserialize_example(o.dump()));
}

TEST(RewriteExampleRead, RefusesWithTheReaderMessages) {
    const std::string base = full_object().dump();
    auto without = [&](std::initializer_list<const char*> keys) {
        json o = full_object();
        for (auto k : keys) o.erase(k);
        return o.dump();
    };
    auto with = [&](const char* key, json v) {
        json o = full_object();
        o[key] = v;
        return o.dump();
    };
    json short_array = json::array();
    for (int i = 0; i < 22; ++i) short_array.push_back(nullptr);
    std::string deep(130, '[');
    deep += std::string(130, ']');
    struct Case {
        std::string text;
        std::string starts;
    };
    const Case cases[] = {
        {without({"owner", "rewrite_id"}), "missing field `rewrite_id`"},
        {without({"memory_snapshot"}), "missing field `memory_snapshot`"},
        {R"({"owner":"a","owner":"a"})", "duplicate field `owner`"},
        {R"({"delivered_at":null,"delivered_at":null})", "duplicate field `delivered_at`"},
        {"\"text\"", "invalid type: string \"text\", expected record RewriteExample"},
        {"null", "invalid type: null, expected record RewriteExample"},
        {with("schema_version", -1), "invalid value"},
        {with("schema_version", 4294967296LL), "invalid value"},
        {with("schema_version", 1.0), "invalid type: floating point"},
        {with("started_at", 1.5), "invalid type: floating point"},
        {with("requests", nullptr), "invalid type: null"},
        {with("owner", 5), "invalid type: integer"},
        {with("memory_snapshot_truncated", "false"), "invalid type: string"},
        {short_array.dump(), "invalid length 22, expected record RewriteExample with 23 elements"},
        {deep, "recursion limit exceeded"},
        {base + "x", "syntax error"},
        {base.substr(0, base.size() - 3), "syntax error"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const std::string msg = error_of(c.text);
        EXPECT_TRUE(msg.starts_with(c.starts)) << msg;
        EXPECT_NE(msg.find(" (line "), std::string::npos) << msg;
    }
    // 127 levels read; the schema bound itself is only a validity matter.
    std::string ok_depth = R"({"m":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(parse_record_text(ok_depth, {}));
    auto max = deserialize_example(with("schema_version", 4294967295LL));
    ASSERT_TRUE(max);
    EXPECT_FALSE(max->is_valid());
}

TEST(RewriteExample, ValidityRules) {
    auto base = *deserialize_example(full_object().dump());
    EXPECT_TRUE(base.is_valid());
    EXPECT_TRUE(base.is_complete());
    struct Case {
        std::string id;
        bool valid;
    };
    const Case ids[] = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"0f8fad5-bd9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
    };
    for (const auto& c : ids) {
        auto e = base;
        e.rewrite_id = c.id;
        EXPECT_EQ(e.is_valid(), c.valid) << c.id;
    }
    auto e = base;
    e.requests.assign(8, json::object());
    EXPECT_TRUE(e.is_valid());
    e.requests.push_back(json::object());
    EXPECT_FALSE(e.is_valid());
    e = base;
    e.owner.clear();
    EXPECT_FALSE(e.is_valid());
    e = base;
    e.app.clear();
    EXPECT_TRUE(e.is_valid());
    EXPECT_FALSE(e.is_complete());
}

TEST(RewriteExample, StripAndWrite) {
    auto e = *deserialize_example(full_object().dump());
    e.capture_truncated = true;
    auto stripped = e;
    stripped.strip_capture();
    EXPECT_TRUE(stripped.requests.empty());
    EXPECT_FALSE(stripped.delivered_output);
    EXPECT_EQ(stripped.delivered_at, e.delivered_at);
    EXPECT_TRUE(stripped.capture_truncated);
    EXPECT_TRUE(stripped.memory_snapshot.is_null());
    EXPECT_EQ(stripped.metrics, json::object());
    auto twice = stripped;
    twice.strip_capture();
    EXPECT_EQ(twice, stripped);
    EXPECT_TRUE(stripped.is_valid());

    // Keys in record order, none left out, free values with sorted keys.
    e.delivered_output.reset();
    const std::string text = serialize_example(e);
    EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"rewrite_id":)")) << text;
    EXPECT_NE(text.find(R"("delivered_output":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("metrics":{"first_byte_ms":2,"ttft_ms":5})"), std::string::npos);
    auto back = deserialize_example(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // 5.0 stays a floating-point number.
    e.metrics = json::parse(R"({"x":5.0,"y":5})");
    EXPECT_NE(serialize_example(e).find(R"("metrics":{"x":5.0,"y":5})"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::api
