#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;

// One reply of one route: whether the daemon may write it and whether the
// program or the bridge take it as fitting (null: it fits), with the
// check's message.
struct ReplyCase {
    const Route& route;
    std::string reply;
    const char* write_message;
    const char* read_message;
};

std::string misfit(const Route& route, const std::string& why) {
    return std::string("the reply of ") + std::string(route.path) + " does not fit its record: " + why;
}

void check_reply_case(const ReplyCase& c) {
    SCOPED_TRACE(std::string(c.route.path) + " " + c.reply);
    const json reply = json::parse(c.reply);
    for (const bool written : {true, false}) {
        const char* message = written ? c.write_message : c.read_message;
        Result<void> got = check_reply(c.route, reply);
        if (!written) {
            auto read = read_reply(c.route, c.reply);
            got = read ? Result<void>() : Result<void>(std::unexpected(read.error()));
        }
        if (message) {
            ASSERT_FALSE(got.has_value()) << (written ? "written" : "read");
            EXPECT_EQ(got.error().message(), misfit(c.route, message));
        } else {
            EXPECT_TRUE(got.has_value()) << got.error().message();
        }
    }
}

const char* const kRuleReply = R"({"created_at":1,"days_of_week":"","enabled":true,"fire_at":null,"hour":9,
    "interval_minutes":0,"label":"Brief","last_fired_at":null,"minute":30,"prompt":"p","rule_id":"r1",
    "schedule_kind":"daily","timezone":"local","updated_at":1})";

// A rules reply whose one rule has `key` set to `value` (removed when empty).
std::string rules_with(const std::string& key, const std::string& value) {
    json rule = json::parse(kRuleReply);
    if (value.empty()) rule.erase(key);
    else rule[key] = json::parse(value);
    return json{{"rules", json::array({rule})}}.dump();
}

TEST(RouteReplies, TheDaemonWritesExactlyTheRecordAndTheProgramChecksWhatItGot) {
    namespace r = routes;
    const ReplyCase cases[] = {
        {r::post_rules_toggle, R"({"ok":true})", nullptr, nullptr},
        {r::post_rules_toggle, R"({"ok":"yes"})", "`ok`: expected a boolean, found a string",
         "`ok`: expected a boolean, found a string"},
        {r::post_nudges_dismiss, R"({})", "missing field `ok`", "missing field `ok`"},
        // A key the record does not name is the daemon's fault; a reader
        // takes it (a newer daemon's).
        {r::post_nudges_dismiss, R"({"ok":true,"later":1})", "unknown field `later`, not in struct Reply", nullptr},
        {r::post_rules_toggle, R"("ok")", "expected struct Reply, found a string", "expected struct Reply, found a string"},
        {r::post_rules_toggle, R"([])", "invalid length 0, expected struct Reply with 1 element",
         "invalid length 0, expected struct Reply with 1 element"},
        {r::get_rules, R"({"rules":[]})", nullptr, nullptr},
        {r::get_rules, rules_with("hour", "9"), nullptr, nullptr},
        {r::get_rules, rules_with("created_at", "-5"), nullptr, nullptr},
        {r::get_rules, rules_with("hour", "\"9\""), "`rules[0].hour`: expected i64, found a string",
         "`rules[0].hour`: expected i64, found a string"},
        {r::get_rules, rules_with("hour", ""), "`rules[0]`: missing field `hour`", "`rules[0]`: missing field `hour`"},
        {r::get_rules, rules_with("colour", "\"red\""), "`rules[0]`: unknown field `colour`, not in struct ProactiveRule",
         nullptr},
        {r::get_rules, rules_with("last_fired_at", "1.5"), "`rules[0].last_fired_at`: expected i64, found floating point `1.5`",
         "`rules[0].last_fired_at`: expected i64, found floating point `1.5`"},
        // Null only where the record allows it.
        {r::get_rules, rules_with("last_fired_at", "null"), nullptr, nullptr},
        {r::get_rules, rules_with("label", "null"), "`rules[0].label`: expected a string, found null",
         "`rules[0].label`: expected a string, found null"},
        {r::get_rules, R"({"rules":[7]})", "`rules[0]`: expected struct ProactiveRule, found integer `7`",
         "`rules[0]`: expected struct ProactiveRule, found integer `7`"},
        {r::post_nudges_mark_seen, R"({"claimed":false,"ok":true})", nullptr, nullptr},
        // The empty focus frame of a window the capture leaves out.
        {r::post_inline_focus_frame, R"({"caret_rect":null,"elem_rect":null,"pid":0})", nullptr, nullptr},
        {r::post_inline_focus_frame, R"({"caret_rect":{"x":1,"y":2,"w":null,"h":4},"elem_rect":null,"pid":7,"app":"Mail"})",
         nullptr, nullptr},
        // A password entry says so.
        {r::post_inline_focus_frame, R"({"caret_rect":null,"elem_rect":null,"pid":7,"password":true,"role":"TextField"})",
         nullptr, nullptr},
    };
    for (const auto& c : cases) check_reply_case(c);
}

// The check on a value, strictly (as the daemon writes) or as a reader.
bool fits_t(const wire::Type& t, json v, bool strict, std::string& why) { return wire::conform_into(t, v, strict, why); }

TEST(RouteReplies, WidthsNullableValuesAndThePositionalForm) {
    using namespace wire;
    const Type t = record_t({"Reply",
                             {required("n", u8_t()), defaulted("tags", array_of(string_t()), json::array()),
                              optional("note", string_t()), optional_defaulted("by_day", map_of(or_null(f64_t())))}});
    std::string why;
    EXPECT_TRUE(fits_t(t, json::parse(R"({"n":3})"), true, why)) << why;
    EXPECT_TRUE(fits_t(t, json::parse(R"({"n":3,"by_day":{"a":1.5,"b":null}})"), true, why)) << why;
    EXPECT_FALSE(fits_t(t, json::parse(R"({"n":256})"), true, why));
    EXPECT_EQ(why, "`n`: expected u8, found integer `256`");
    EXPECT_FALSE(fits_t(t, json::parse(R"({"n":1,"tags":["a",1]})"), false, why));
    EXPECT_EQ(why, "`tags[1]`: expected a string, found integer `1`");
    EXPECT_FALSE(fits_t(t, json::parse(R"({"n":1,"by_day":{"a":"x"}})"), false, why));
    EXPECT_EQ(why, "`by_day.a`: expected f64, found a string");
    // The positional form of a record, as some replies write their rows.
    const Type edge = record_t({"Edge", {required("a", usize_t()), required("b", usize_t()), optional("sim", f64_t())}});
    EXPECT_TRUE(fits_t(edge, json::parse("[0, 2, null]"), true, why)) << why;
    EXPECT_FALSE(fits_t(edge, json::parse("[0]"), true, why));
    EXPECT_EQ(why, "invalid length 1, expected struct Edge with 3 elements");
    // Only a body that is no JSON cannot be read at all.
    auto garbled = read_reply(routes::get_rules, "{\"rules\":");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().message(), "the reply of /rules is not JSON");
}

}  // namespace
}  // namespace tarnwick::api
