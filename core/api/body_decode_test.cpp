#include "core/api/body_decode.h"

#include <gtest/gtest.h>

namespace tarnwick::api::wire {
namespace {

// A record using every presence word and the main wire types.
const RecordSpec& spec() {
    static const RecordSpec s{"Req",
                              {required("target_id", u64_t()), optional("note", string_t()),
                               defaulted("pid", i32_t(), 0), optional_defaulted("label", string_t()),
                               defaulted("small", u8_t(), 7), defaulted("on", bool_t(), false),
                               defaulted("ratio", f64_t(), 0.5), defaulted("mode", enum_of({"a", "b", "c"}), "a"),
                               defaulted("tags", array_of(string_t()), nlohmann::json::array())}};
    return s;
}

struct Case {
    const char* body;
    const char* expected;  // the decoded record as JSON, or the failure message
};

TEST(BodyDecode, AcceptsObjectAndPositionalForms) {
    const Case cases[] = {
        {R"({"target_id":5})",
         R"({"label":null,"mode":"a","note":null,"on":false,"pid":0,"ratio":0.5,"small":7,"tags":[],"target_id":5})"},
        {" {\"target_id\":5,\"note\":null,\"label\":null} \n",
         R"({"label":null,"mode":"a","note":null,"on":false,"pid":0,"ratio":0.5,"small":7,"tags":[],"target_id":5})"},
        {R"({"unknown":{"deep":[1,2,{"x":null}]},"target_id":18446744073709551615,"pid":-2147483648})",
         R"({"label":null,"mode":"a","note":null,"on":false,"pid":-2147483648,"ratio":0.5,"small":7,"tags":[],"target_id":18446744073709551615})"},
        {R"([1,"n"])",
         R"({"label":null,"mode":"a","note":"n","on":false,"pid":0,"ratio":0.5,"small":7,"tags":[],"target_id":1})"},
        {R"([1,null,3,"l",255,true,2,"c",["x"]])",
         R"({"label":"l","mode":"c","note":null,"on":true,"pid":3,"ratio":2.0,"small":255,"tags":["x"],"target_id":1})"},
        {R"({"target_id":1,"note":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n"})",
         "{\"label\":null,\"mode\":\"a\",\"note\":\"café 😀 \\\"q\\\" \\\\ / \\n\",\"on\":false,\"pid\":0,\"ratio\":0.5,\"small\":7,\"tags\":[],\"target_id\":1}"},
    };
    for (const auto& c : cases) {
        auto r = decode_record(c.body, spec());
        ASSERT_TRUE(r) << c.body << ": " << r.error().message();
        EXPECT_EQ(r->dump(), c.expected) << c.body;
    }
}

TEST(BodyDecode, FailuresNameTheProblemAndItsPosition) {
    const Case cases[] = {
        // Structure of the body.
        {"", "unexpected end of the text in a value (line 1, column 0)"},
        {"  \n ", "unexpected end of the text in a value (line 2, column 1)"},
        {"{}", "missing field `target_id` (line 1, column 2)"},
        {"[]", "invalid length 0, expected record Req with 9 elements (line 1, column 2)"},
        {"[1]", "invalid length 1, expected record Req with 9 elements (line 1, column 3)"},
        {"[1,null,3,\"l\",255,true,2,\"c\",[],4]", "trailing characters (line 1, column 33)"},
        {"{\"target_id\":1}x", "trailing characters (line 1, column 16)"},
        {"{\"target_id\":1,\"target_id\":2}", "duplicate field `target_id` (line 1, column 26)"},
        {"\"x\"", "invalid type: string \"x\", expected record Req (line 1, column 3)"},
        {"5", "invalid type: integer `5`, expected record Req (line 1, column 1)"},
        {"null", "invalid type: null, expected record Req (line 1, column 4)"},
        // Syntax.
        {"{\"target_id\":1", "unexpected end of the text in an object (line 1, column 14)"},
        {"[1,", "unexpected end of the text in a value (line 1, column 3)"},
        {"[1", "unexpected end of the text in a list (line 1, column 2)"},
        {"{\"target_id\":1,\"note\":\"ab", "unexpected end of the text in a string (line 1, column 25)"},
        {"{\"target_id\":1,\"x\":?}", "expected value (line 1, column 20)"},
        {"{\"target_id\":1,\"on\":tru}", "expected true, false or null (line 1, column 24)"},
        {"{\"target_id\" 1}", "expected `:` (line 1, column 14)"},
        {"{\"target_id\":1 \"on\":true}", "expected `,` or `}` (line 1, column 16)"},
        {"{\"target_id\":1,\"tags\":[\"a\" \"b\"]}", "expected `,` or `]` (line 1, column 28)"},
        {"{\"target_id\":1,}", "trailing comma (line 1, column 16)"},
        {"{\"target_id\":1,\"tags\":[\"a\",]}", "trailing comma (line 1, column 28)"},
        {"{target_id:1}", "key must be a string (line 1, column 2)"},
        {"{\"target_id\":1,\"note\":\"\\x\"}", "invalid escape (line 1, column 25)"},
        {"{\"target_id\":01}", "invalid number (line 1, column 15)"},
        {"{\"target_id\":1,\"ratio\":1.}", "invalid number (line 1, column 26)"},
        {"{\"target_id\":1,\"ratio\":1e999}", "number out of range (line 1, column 28)"},
        {"{\"target_id\":1,\"note\":\"\\udc00\"}", "lone leading surrogate in hex escape (line 1, column 29)"},
        {"{\"target_id\":1,\"note\":\"\\ud800x\"}", "unexpected end of hex escape (line 1, column 30)"},
        {"{\"target_id\":1,\"note\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape (line 1, column 35)"},
        {"{\"target_id\":1,\"note\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string (line 1, column 25)"},
        {"{\"target_id\":1,\"note\":\"\xff\"}", "invalid unicode code point (line 1, column 24)"},
        // Types and ranges.
        {"{\"target_id\":-1}", "invalid value: integer `-1`, expected a whole number of 0 or more (line 1, column 15)"},
        {"{\"target_id\":1.0}", "invalid type: floating point `1.0`, expected a whole number of 0 or more (line 1, column 16)"},
        {"{\"target_id\":1.5e1}", "invalid type: floating point `15.0`, expected a whole number of 0 or more (line 1, column 18)"},
        {"{\"target_id\":\"1\"}", "invalid type: string \"1\", expected a whole number of 0 or more (line 1, column 16)"},
        {"{\"target_id\":null}", "invalid type: null, expected a whole number of 0 or more (line 1, column 17)"},
        {"{\"target_id\":[1]}", "invalid type: list, expected a whole number of 0 or more (line 1, column 13)"},
        {"{\"target_id\":18446744073709551616}", "invalid type: floating point `18446744073709552000.0`, expected a whole number of 0 or more (line 1, column 33)"},
        {"{\"target_id\":1,\"small\":300}", "invalid value: integer `300`, expected a whole number from 0 to 255 (line 1, column 26)"},
        {"{\"target_id\":1,\"pid\":2147483648}", "invalid value: integer `2147483648`, expected a whole number from -2147483648 to 2147483647 (line 1, column 31)"},
        {"{\"target_id\":1,\"pid\":null}", "invalid type: null, expected a whole number from -2147483648 to 2147483647 (line 1, column 25)"},
        {"{\"target_id\":1,\"on\":1}", "invalid type: integer `1`, expected a boolean (line 1, column 21)"},
        {"{\"target_id\":1,\"on\":\"true\"}", "invalid type: string \"true\", expected a boolean (line 1, column 26)"},
        {"{\"target_id\":1,\"note\":{}}", "invalid type: object, expected a string (line 1, column 22)"},
        {"{\"target_id\":1,\"mode\":\"d\"}", "unknown variant `d`, expected one of `a`, `b`, `c` (line 1, column 25)"},
        {"{\"target_id\":1,\"tags\":\"x\"}", "invalid type: string \"x\", expected a list (line 1, column 25)"},
        {"{\n  \"target_id\": true\n}", "invalid type: boolean `true`, expected a whole number of 0 or more (line 2, column 19)"},
    };
    for (const auto& c : cases) {
        auto r = decode_record(c.body, spec());
        ASSERT_FALSE(r) << c.body << " decoded as " << r->dump();
        EXPECT_EQ(r.error().message(), c.expected) << c.body;
    }
}

TEST(BodyDecode, NestingIsLimited) {
    static const RecordSpec loose{"Req", {optional_defaulted("x", any_t())}};
    std::string ok = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(decode_record(ok, loose)) << "128 levels including the record";
    std::string deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
    auto r = decode_record(deep, loose);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded (line 1, column 133)");
    // Unknown keys are held to the same limit: a deep value cannot exhaust the stack.
    std::string hostile = "{\"y\":" + std::string(100000, '[') + "}";
    EXPECT_FALSE(decode_record(hostile, loose));
}

TEST(BodyDecode, OneFieldRecordSaysElement) {
    static const RecordSpec one{"Req", {required("target_id", u64_t())}};
    auto r = decode_record("[]", one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid length 0, expected record Req with 1 element (line 1, column 2)");
}

}  // namespace
}  // namespace tarnwick::api::wire
