#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;

// One reply of one route: whether the daemon may write it (the strict
// check, with its message) and what the program reads of it.
struct ReplyCase {
    const Route& route;
    std::string reply;
    const char* write_message;  // null: the daemon writes it
    std::string read_as;
};

std::string misfit(const Route& route, const std::string& why) {
    return std::string("the reply of ") + std::string(route.path) + " does not fit its record: " + why;
}

void check_reply_case(const ReplyCase& c) {
    SCOPED_TRACE(std::string(c.route.path) + " " + c.reply);
    const json reply = json::parse(c.reply);
    auto written = check_reply(c.route, reply);
    if (c.write_message) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), misfit(c.route, c.write_message));
    } else {
        EXPECT_TRUE(written.has_value()) << written.error().message();
    }
    auto read = read_reply(c.route, c.reply);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, json::parse(c.read_as));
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

TEST(RouteReplies, TheDaemonWritesExactlyTheRecordAndTheProgramReadsWhatFits) {
    namespace r = routes;
    const std::string all = rules_with("hour", "9");
    const std::string no_hour = rules_with("hour", "");
    const ReplyCase cases[] = {
        {r::post_rules_toggle, R"({"ok":true})", nullptr, R"({"ok":true})"},
        // A value of another type is the daemon's fault; the program reads
        // it as missing.
        {r::post_rules_toggle, R"({"ok":"yes"})", "`ok`: expected a boolean, found a string", "{}"},
        {r::post_nudges_dismiss, R"({})", "missing field `ok`", "{}"},
        // A key the record does not name, too; the program keeps it (a
        // newer daemon's).
        {r::post_nudges_dismiss, R"({"ok":true,"later":1})", "unknown field `later`, not in struct Reply",
         R"({"ok":true,"later":1})"},
        // Not the record at all: left to its reader as it came.
        {r::post_rules_toggle, R"("ok")", "expected struct Reply, found a string", R"("ok")"},
        {r::post_rules_toggle, R"([])", "invalid length 0, expected struct Reply with 1 element", "[]"},
        {r::get_rules, R"({"rules":[]})", nullptr, R"({"rules":[]})"},
        {r::get_rules, all, nullptr, all},
        {r::get_rules, rules_with("created_at", "-5"), nullptr, rules_with("created_at", "-5")},
        {r::get_rules, rules_with("hour", "\"9\""), "`rules[0].hour`: expected i64, found a string", no_hour},
        {r::get_rules, no_hour, "`rules[0]`: missing field `hour`", no_hour},
        {r::get_rules, rules_with("colour", "\"red\""), "`rules[0]`: unknown field `colour`, not in struct ProactiveRule",
         rules_with("colour", "\"red\"")},
        {r::get_rules, rules_with("last_fired_at", "1.5"), "`rules[0].last_fired_at`: expected i64, found floating point `1.5`",
         rules_with("last_fired_at", "")},
        {r::get_rules, rules_with("label", "null"), "`rules[0].label`: expected a string, found null",
         rules_with("label", "")},
        // An element of another type is skipped.
        {r::get_rules, R"({"rules":[7]})", "`rules[0]`: expected struct ProactiveRule, found integer `7`", R"({"rules":[]})"},
        {r::post_nudges_mark_seen, R"({"claimed":false,"ok":true})", nullptr, R"({"claimed":false,"ok":true})"},
    };
    for (const auto& c : cases) check_reply_case(c);
}

TEST(RouteReplies, ReadingGivesALeftOutDefaultedFieldItsDefaultAndKeepsUnnamedKeys) {
    using namespace wire;
    const Type t = record_t({"Reply",
                             {required("n", u8_t()), defaulted("tags", array_of(string_t()), json::array()),
                              optional("note", string_t())}});
    json got = json::parse(R"({"n":3,"extra":true})");
    std::string why;
    ASSERT_TRUE(conform_into(t, got, false, why)) << why;
    EXPECT_EQ(got, json::parse(R"({"n":3,"extra":true,"tags":[]})"));
    json strict = json::parse(R"({"n":3})");
    ASSERT_TRUE(conform_into(t, strict, true, why)) << why;
    EXPECT_EQ(strict, json::parse(R"({"n":3})"));
    json big = json::parse(R"({"n":256})");
    EXPECT_FALSE(conform_into(t, big, true, why));
    EXPECT_EQ(why, "`n`: expected u8, found integer `256`");
    // Read leniently, an out-of-range count and a misfit tag count as
    // missing.
    json lenient = json::parse(R"({"n":256,"tags":["a",1,"b"],"note":false})");
    ASSERT_TRUE(conform_into(t, lenient, false, why)) << why;
    EXPECT_EQ(lenient, json::parse(R"({"tags":["a","b"]})"));
    // The positional form of a record, as some replies write their rows.
    const Type edge = record_t({"Edge", {required("a", usize_t()), required("b", usize_t()), optional("sim", f64_t())}});
    json row = json::parse("[0, 2, null]");
    EXPECT_TRUE(conform_into(edge, row, true, why)) << why;
    json short_row = json::parse("[0]");
    EXPECT_FALSE(conform_into(edge, short_row, true, why));
    EXPECT_EQ(why, "invalid length 1, expected struct Edge with 3 elements");
    // Only a body that is no JSON cannot be read at all.
    auto garbled = read_reply(routes::get_rules, "{\"rules\":");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().message(), "the reply of /rules is not JSON");
}

}  // namespace
}  // namespace tarnwick::api
