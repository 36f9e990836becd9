#include "bridge/pretty_json.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

namespace tarnwick::bridge {
namespace {

using nlohmann::json;

// What the library makes of the text: the form the client has always read.
std::optional<std::string> library_form(const std::string& text) {
    const json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v.dump(2, ' ', false, json::error_handler_t::replace);
}

TEST(PrettyJson, WritesWhatTheLibraryWritesForEveryKindOfText) {
    const std::vector<std::string> cases = {
        // The daemon's own form.
        R"({"b":1,"a":[]})",
        R"([{"snapshot_id":"s1","score":0.01666666753590107,"app":"Mail","excerpt":"line\nnext \"quoted\" \\ tab\t"}])",
        R"({"nested":{"z":{},"y":[[],[1,[2,{}]]],"x":null,"w":true,"v":false}})",
        R"({"text":"caf\u00e9 \u2014 ok", "ctl":"\u001f\u0000\u0007"})",
        // Numbers the library writes another way, or reads as another type.
        R"([1.0, 1e5, 1E-3, -0, 0, -12, 0.1, 123456789012345678, 1234567890123456789, 12345678901234567890, 123456789012345678901234, -9223372036854775808, 2.5e+300])",
        // Escapes the library does not write, or writes otherwise.
        R"({"s":"a\/b", "t":"\u0041\u00E9", "u":"\u0008\u0009\u000a\u000c\u000d\u001F", "v":"\ud83d\ude00"})",
        // Names: repeated (the last value stays), escaped, out of order, empty.
        R"({"k":1,"k":2,"j":3})",
        R"({"\u0062":1,"a":2,"b\"":3,"":4})",
        R"({"Z":1,"a":2,"_":3,"é":4,"e":5})",
        // White space, byte order mark, bare values.
        " \t\r\n {\"a\" : [ 1 , 2 ] } \n",
        "\xEF\xBB\xBF{\"a\":1}",
        "42", "\"ok\"", "null", "true", "[]", "{}",
        // Not JSON: the body then goes to the client as it is.
        "", "ok", "{", "[1,]", R"({"a":1,})", "01", "1.", "-", "tru", "nul", "\"open", "\"a\x01b\"", "{\"a\" 1}",
        "[1] [2]", "{\"a\":1}}", "\"\\x\"", "\"\\u12\"", "NaN", "[1e]", "{'a':1}",
    };
    for (const auto& text : cases) EXPECT_EQ(pretty_json(text), library_form(text)) << text;

    // Deep nesting on either side of the reader's own bound.
    for (int depth : {200, 300, 2000}) {
        const std::string deep = std::string(depth, '[') + std::string(depth, ']');
        EXPECT_EQ(pretty_json(deep), library_form(deep)) << depth;
    }
}

// Random documents of the daemon's kind, written compact and in the
// library's own pretty form.
json random_value(std::mt19937& rng, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 4 : 6);
    static const std::vector<std::string> words = {"", "a", "app", "snapshot_id", "Score", "z", "é", "tab\there",
                                                   "new\nline", "quote\"", "back\\slash", "\x01\x1f", "emoji 😀"};
    switch (kind(rng)) {
        case 0: return nullptr;
        case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        case 2: return std::uniform_int_distribution<std::int64_t>(-5'000'000'000, 5'000'000'000)(rng);
        case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        case 4: return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
        case 5: {
            json a = json::array();
            for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
                o[words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)] + std::to_string(i % 3)] =
                    random_value(rng, depth + 1);
            return o;
        }
    }
}

TEST(PrettyJson, RandomDocumentsComeOutAsTheLibraryWritesThem) {
    std::mt19937 rng(48);
    for (int i = 0; i < 2000; ++i) {
        const json v = random_value(rng, 0);
        for (const std::string& text : {v.dump(), v.dump(2), v.dump(-1, ' ', true)}) {
            EXPECT_EQ(pretty_json(text), library_form(text)) << text;
        }
    }
}

}  // namespace
}  // namespace tarnwick::bridge
