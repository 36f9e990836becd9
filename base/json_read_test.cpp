#include "base/json_read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace tarnwick::json_read {
namespace {

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

TEST(JsonRead, ParsingIsStrictAndNeverQuotesTheInput) {
    EXPECT_TRUE(parse_strict(" {\"a\":[1,2]} \n"));
    struct Case {
        std::string text;
        std::string not_in_error;
    };
    for (const auto& c : {Case{"{\"a\":1} zqzq", "zqzq"}, Case{"{\"secret\":", "secret"}, Case{"", ""},
                          Case{"[1,]", ""}, Case{"'single'", "single"}}) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code(), "json");
        if (!c.not_in_error.empty()) {
            EXPECT_EQ(r.error().message().find(c.not_in_error), std::string::npos) << c.text;
        }
    }
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_EQ(error_of(parse_strict(deep)), "recursion limit exceeded");
    EXPECT_TRUE(parse_strict(std::string(200, '[') + std::string(200, ']')));
}

TEST(JsonRead, ADocumentRefusesTheRepeatedKeysItsRulesChoose) {
    // Refuses a repeat among the top-level members, and among the members of
    // the object under "m"; a repeated object is judged once it is complete.
    DocumentRules rules;
    rules.repeated = [](const RepeatedKey& r) -> std::optional<std::string> {
        if (r.depth == 1 && r.key == "a") return "top " + std::string(r.key);
        if (r.depth == 2 && r.member == "m") return "under m " + std::string(r.key);
        if (r.key == "o" && r.earlier != r.later) return "changed " + std::string(r.key);
        return std::nullopt;
    };
    struct Case {
        std::string text;
        std::string outcome;  // "ok <json>" or the error
    };
    const Case cases[] = {
        {R"({"a":1,"a":1})", "top a"},
        {R"({"b":1,"b":2})", R"(ok {"b":2})"},
        {R"({"x":{"a":1,"a":2}})", R"(ok {"x":{"a":2}})"},
        {R"({"m":{"k":1,"k":1}})", "under m k"},
        {R"({"n":{"k":1,"k":2}})", R"(ok {"n":{"k":2}})"},
        {R"({"m":[{"k":1,"k":2}]})", R"(ok {"m":[{"k":2}]})"},
        {R"({"o":{"k":[1]},"o":{"k":[1]}})", R"(ok {"o":{"k":[1]}})"},
        {R"({"o":{"k":[1]},"o":{"k":[2]}})", "changed o"},
        {R"([{"a":1,"a":2}])", R"(ok [{"a":2}])"},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text, rules);
        EXPECT_EQ(r ? "ok " + r->dump() : r.error().message(), c.outcome) << c.text;
    }
    // Without a rule the later value wins everywhere.
    EXPECT_EQ(parse_document(R"({"a":1,"a":{"b":1,"b":2}})", {})->dump(), R"({"a":{"b":2}})");
}

TEST(JsonRead, ADocumentsErrorsNameTheirPlaceAndCode) {
    DocumentRules rules;
    rules.positions = true;
    rules.code = "reply";
    rules.max_depth = 3;
    rules.repeated = [](const RepeatedKey& r) -> std::optional<std::string> {
        return "duplicate field `" + std::string(r.key) + "`";
    };
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\n  \"a\": 1,\n  \"a\": 2}", "duplicate field `a` (line 3, column 9)"},
        {"[[[1]]]", "ok"},
        {"[[[[1]]]]", "recursion limit exceeded (line 1, column 4)"},
        {"{\"secret\": tru}", "syntax error while parsing value - invalid literal (line 1, column 15)"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal (line 1, column 0)"},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text, rules);
        EXPECT_EQ(error_of(r), c.error) << c.text;
        if (!r) {
            EXPECT_EQ(r.error().code(), "reply");
        }
    }
    // Without positions the reader's own text stays, the input never quoted.
    auto plain = parse_document("{\"secret\": tru}", {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code(), "json");
    EXPECT_EQ(plain.error().message().find("tru}"), std::string::npos) << plain.error().message();
    EXPECT_EQ(plain.error().message().find(" (line 1, column "), std::string::npos) << plain.error().message();
}

TEST(JsonRead, RepeatedKeysFailOnlyForListedMembers) {
    constexpr Member spec[] = {{"a"}, {"b", false}};
    const RecordShape shape{"record R", "record R with 2 elements", "record R with 2 elements"};
    auto v = parse_strict(R"({"a":1,"x":1,"x":2,"b":{"a":1,"a":2}})");
    ASSERT_TRUE(v);
    EXPECT_TRUE(members(*v, shape, spec));  // repeats of an unknown key and inside a member are the member's business
    v = parse_strict(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(error_of(members(*v, shape, spec)), "duplicate field `a`");
    auto loose = parse_loose(R"({"a":1,"a":3,"n":{"k":1,"k":2}})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->dump(), R"({"a":3,"n":{"k":2}})");

    EXPECT_EQ(error_of(parse_checked(R"({"check":1,"x":1,"x":2,"check":2})", {"check", "max"})),
              "duplicate field `check`");
    EXPECT_EQ(error_of(parse_checked("{", {"check"})), "invalid JSON");
    auto checked = parse_checked(R"({"check":1,"y":{"z":1,"z":2}})", {"check"});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->dump(), R"({"check":1,"y":{"z":2}})");
}

TEST(JsonRead, RecordsFromObjectsAndArrays) {
    constexpr Member spec[] = {{"id"}, {"n", false}, {"tail", false, true}};
    const RecordShape shape{"record Thing", "record Thing with 3 elements", "record Thing with 3 elements",
                            Strings::Named};
    struct Case {
        std::string text;
        std::string result;
    };
    for (const auto& c : {Case{R"({"n":2,"id":"x","other":true})", "ok"}, Case{R"({"n":2})", "missing field `id`"},
                          Case{R"(["x",2,3])", "ok"}, Case{R"(["x",2])", "ok"},
                          Case{R"(["x"])", "invalid length 1, expected record Thing with 3 elements"},
                          Case{R"(["x",2,3,4])", "invalid length 4, expected record Thing with 3 elements"},
                          Case{R"("private text")", "invalid type: string, expected record Thing"},
                          Case{"1.5", "invalid type: floating point `1.5`, expected record Thing"}}) {
        auto v = parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(error_of(members(*v, shape, spec)), c.result) << c.text;
    }
    auto v = parse_strict(R"({"id":"x"})");
    auto m = members(*v, shape, spec);
    ASSERT_TRUE(m);
    EXPECT_EQ(*(*m)[0], "x");
    EXPECT_EQ((*m)[1], nullptr);
}

TEST(JsonRead, StructsWithAnOptionalTail) {
    constexpr std::array<std::string_view, 3> fields = {"a", "b", "c"};
    struct Case {
        std::string text;
        std::string result;
    };
    for (const auto& c : {Case{R"({"a":1,"b":2})", "ok"}, Case{R"({"a":1,"c":2})", "missing field `b`"},
                          Case{"[1,2]", "ok"}, Case{"[1]", "invalid length 1, expected record Plan with 3 elements"},
                          Case{"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
                          Case{R"("x")", "invalid type: string \"x\", expected record Plan"}}) {
        auto v = parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(error_of(read_struct(*v, "Plan", fields, 1)), c.result) << c.text;
    }
}

TEST(JsonRead, ScalarsAndTheirErrors) {
    using nlohmann::json;
    EXPECT_EQ(describe(json("a\"b")), "string \"a\\\"b\"");
    EXPECT_EQ(describe(json("a"), Strings::Named), "string");
    EXPECT_EQ(describe(json(nullptr)), "null");
    EXPECT_EQ(describe(json(true)), "boolean `true`");
    EXPECT_EQ(describe(json(-3)), "integer `-3`");
    EXPECT_EQ(describe(json(1500000000.0)), "floating point `1500000000`");
    EXPECT_EQ(describe(json::array()), "list");
    EXPECT_EQ(describe(json::object()), "object");

    EXPECT_EQ(error_of(read_string(json(5))), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(*read_i64(json(-5)), -5);
    EXPECT_EQ(error_of(read_i64(json(18446744073709551615ull))),
              "invalid value: integer `18446744073709551615`, expected a whole number");
    EXPECT_EQ(error_of(read_u64(json(-1))), "invalid value: integer `-1`, expected a whole number of 0 or more");
    EXPECT_EQ(error_of(read_strings(json::parse(R"(["a",1])"))), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(error_of(read_seq(json("s"))), "invalid type: string \"s\", expected a list");

    json n = 4294967296ull, neg = -1, text = "secret";
    EXPECT_EQ(error_of(required_u32(&n)), "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295");
    EXPECT_EQ(error_of(required_u32(&neg)), "invalid value: integer `-1`, expected a whole number from 0 to 4294967295");
    EXPECT_EQ(error_of(required_u32(nullptr)), "invalid type: null, expected a whole number from 0 to 4294967295");
    EXPECT_EQ(error_of(opt_string(&n)), "invalid type: integer `4294967296`, expected a string");
    EXPECT_EQ(*count(nullptr), 0u);
    EXPECT_EQ(loose_count(&n), 0u);
    EXPECT_EQ(loose_count(&neg), 0u);
    json obj = {{"k", "v"}};
    EXPECT_EQ(get_string(&obj, "k"), "v");
    EXPECT_EQ(get(&text, "k"), nullptr);
    EXPECT_EQ(dump(json("\xff")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarnwick::json_read
