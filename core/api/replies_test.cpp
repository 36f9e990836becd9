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
        {r::post_nudges_dismiss, R"({"ok":true,"later":1})", "unknown field `later`, not in record Reply", nullptr},
        {r::post_rules_toggle, R"("ok")", "expected record Reply, found a string", "expected record Reply, found a string"},
        {r::post_rules_toggle, R"([])", "invalid length 0, expected record Reply with 1 element",
         "invalid length 0, expected record Reply with 1 element"},
        {r::get_rules, R"({"rules":[]})", nullptr, nullptr},
        {r::get_rules, rules_with("hour", "9"), nullptr, nullptr},
        {r::get_rules, rules_with("created_at", "-5"), nullptr, nullptr},
        {r::get_rules, rules_with("hour", "\"9\""), "`rules[0].hour`: expected a whole number, found a string",
         "`rules[0].hour`: expected a whole number, found a string"},
        {r::get_rules, rules_with("hour", ""), "`rules[0]`: missing field `hour`", "`rules[0]`: missing field `hour`"},
        {r::get_rules, rules_with("colour", "\"red\""), "`rules[0]`: unknown field `colour`, not in record ProactiveRule",
         nullptr},
        {r::get_rules, rules_with("last_fired_at", "1.5"), "`rules[0].last_fired_at`: expected a whole number, found floating point `1.5`",
         "`rules[0].last_fired_at`: expected a whole number, found floating point `1.5`"},
        // Null only where the record allows it.
        {r::get_rules, rules_with("last_fired_at", "null"), nullptr, nullptr},
        {r::get_rules, rules_with("label", "null"), "`rules[0].label`: expected a string, found null",
         "`rules[0].label`: expected a string, found null"},
        {r::get_rules, R"({"rules":[7]})", "`rules[0]`: expected record ProactiveRule, found integer `7`",
         "`rules[0]`: expected record ProactiveRule, found integer `7`"},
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

// The replies of the routes that read the memory back, the inline
// statistics and the test routes, in the forms their builders write.
TEST(RouteReplies, ReadRoutesInlineStatisticsAndTestRoutes) {
    namespace r = routes;
    const std::string hit =
        R"({"app":"chrome","captured_at":"2026-07-12 09:30","content_excerpt":"tax forms","domain":null,)"
        R"("focused_name":null,"focused_path":null,"focused_role":null,"score":null,"snapshot_id":"s1","url":null,)"
        R"("window_title":"Vendors"})";
    const std::string snapshot =
        R"({"app":"code","captured_at":"2026-07-12 09:30","content":"x","domain":null,"duration_s":12.5,)"
        R"("focused_name":null,"focused_path":null,"focused_role":null,"last_seen_at":"2026-07-12 09:31",)"
        R"("sighting_count":2,"snapshot_id":"s2","url":null,"window_title":"main.cpp"})";
    const std::string page =
        R"({"aliases":["Ilvo"],"body":"b","first_seen":"2026-07-01 08:00","last_seen":"2026-07-12 09:00","links":[],)"
        R"("mention_count":4,"slug":"ilvo-kestrin","snapshot_ids":["s1"],"summary":"s","title":"Ilvo Kestrin","type":"person"})";
    const ReplyCase cases[] = {
        {r::get_search, "[" + hit + "]", nullptr, nullptr},
        {r::get_search, "[]", nullptr, nullptr},
        // A score is a number or null, never text.
        {r::get_search, R"([{"app":"a","captured_at":"t","content_excerpt":"","score":"high","snapshot_id":"s","window_title":""}])",
         "`[0].score`: expected a number, found a string", "`[0].score`: expected a number, found a string"},
        {r::get_session, "[" + snapshot + "]", nullptr, nullptr},
        {r::get_snapshots, R"([{"app":"code","snapshot_id":"s2"}])", "`[0]`: missing field `captured_at`",
         "`[0]`: missing field `captured_at`"},
        {r::get_wiki_page, "null", nullptr, nullptr},
        {r::get_wiki_page, page, nullptr, nullptr},
        {r::get_wiki_search, "[" + page + "]", nullptr, nullptr},
        // A brief carries no body.
        {r::get_wiki_list, "[" + page + "]", "`[0]`: unknown field `aliases`, not in record WikiPageBrief", nullptr},
        {r::get_wiki_graph_query, R"({"hits":[["ilvo-kestrin",0.83],["brannock",null]],"ready":true})", nullptr, nullptr},
        {r::get_wiki_graph_query, R"({"hits":[["ilvo-kestrin"]],"ready":true})",
         "`hits[0]`: invalid length 1, expected record Hit with 2 elements",
         "`hits[0]`: invalid length 1, expected record Hit with 2 elements"},
        {r::get_chronicle, "null", nullptr, nullptr},
        {r::get_chronicle,
         R"({"child_ids":[],"chronicle_id":"c1","generated_at":"t","level":"hour","model_used":null,"period_key":"2026-07-12T09",)"
         R"("snapshot_count":3,"snapshot_ids_sample":["s1"],"summary_text":"s","token_count":null})",
         nullptr, nullptr},
        {r::get_timeline, R"({"apps":[{"app":"code","hour_ts":3600,"seconds":null}],"hours":[]})", nullptr, nullptr},
        // The statistics of an application without any: `n` alone.
        {r::get_inline_rewrite_length_stats, R"({"n":0})", nullptr, nullptr},
        {r::get_inline_rewrite_length_stats, R"({"n":-1})", "`n`: expected a whole number of 0 or more, found integer `-1`",
         "`n`: expected a whole number of 0 or more, found integer `-1`"},
        {r::get_inline_rewrite_send_pairs,
         R"([{"app":"mail","created_at":1,"domain":"","instruction":"i","output":"o","output_id":3,"send_grade":null,)"
         R"("sent_at":2,"sent_diff":null,"sent_similarity":null,"sent_source":null,"sent_text":"o","verdict":null}])",
         nullptr, nullptr},
        {r::post_inline_rewrite_kept_outputs,
         R"([{"app":"mail","created_at":1,"domain":"","drafted":"","instruction":"","output":"o","score":0.5,)"
         R"("sent_diff":"","sent_grade":"","via":"kept"}])",
         nullptr, nullptr},
        {r::post_inline_rewrite_similar_outputs,
         R"([{"app":"mail","created_at":1,"domain":"","drafted":"","instruction":"","output":"o","score":null,)"
         R"("sent_diff":"","sent_grade":"","via":"guess"}])",
         "`[0].via`: unknown variant `guess`", "`[0].via`: unknown variant `guess`"},
        {r::post_inline_rewrite_recipient_dossier, R"({"block":null,"dossiers":[],"resolved":[]})", nullptr, nullptr},
        {r::get_diagnostics_system_prompts, R"({"prompts":{}})", nullptr, nullptr},
        {r::get_diagnostics_system_prompts, R"({})", "missing field `prompts`", "missing field `prompts`"},
        {r::get_stats_usage,
         R"({"active_days":["2026-07-12"],"chats":1,"day_counts":[{"chats":1,"d":"2026-07-12","edits":0,"mcp_calls":0,"n":1,)"
         R"("rewrites":0,"voice_notes":0}],"edits":0,"mcp_calls":0,"peak_hour":null,"rewrites":0,"voice_notes":0})",
         nullptr, nullptr},
        {r::get_feature_tour,
         R"({"armed_at":null,"complete":false,"current":null,"glow_seconds":172800,"steps":[{"day":1,"delivered_at":null,)"
         R"("due_at":null,"id":"chat","page":"/companion","status":"soon","title":"t","tutorial":null}]})",
         "`steps[0].status`: unknown variant `soon`", "`steps[0].status`: unknown variant `soon`"},
        // The focus reply names the role and, always empty, the subrole.
        {r::post_inline_focus,
         R"({"app":"","dictation_target_token":null,"frontmost_pid":0,"password":false,"pid":7,"role":"TextArea","subrole":""})",
         nullptr, nullptr},
        {r::post_inline_dictation_focus, R"({"app":"","dictation_target_token":null,"frontmost_pid":0,"pid":7,"role":"TextArea"})",
         "missing field `subrole`", "missing field `subrole`"},
        {r::post_inline_focus_rich, R"({"app":"","is_editor":false,"pid":7,"role":"Pane"})", nullptr, nullptr},
        {r::post_rewrite_feedback_share, R"({"rewrite_id":"rw1","status":"queued"})", nullptr, nullptr},
        {r::post_rewrite_feedback_record, R"({"dropped":"excluded"})", nullptr, nullptr},
        {r::post_batch, R"([{"path":"/todos","result":{"todos":[]}},{"path":"/nope","result":{"error":"Not found: /nope"}}])",
         nullptr, nullptr},
        {r::post_batch, R"([{"result":{}}])", "`[0]`: missing field `path`", "`[0]`: missing field `path`"},
        {r::post_e2e_flush_sends,
         R"({"hunks":[{"added":"a","hunk_key":"k","pairs":2,"removed":"b"}],"learned":[],"ok":true,"pairs_mined":0,)"
         R"("pairs_recorded":0,"ring":[],"send_pairs":[],"sends_detected":0})",
         nullptr, nullptr},
    };
    for (const auto& c : cases) check_reply_case(c);
}

// Every answer of the daemon is declared: only /health, which the
// connection answers itself before any route runs, has no record.
TEST(RouteReplies, EveryRouteButTheHealthProbeDeclaresItsReply) {
    for (const Route* route : all_routes()) {
        if (*route == routes::get_health) continue;
        EXPECT_NE(route->reply, nullptr) << route->path;
    }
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
    EXPECT_EQ(why, "`n`: expected a whole number from 0 to 255, found integer `256`");
    EXPECT_FALSE(fits_t(t, json::parse(R"({"n":1,"tags":["a",1]})"), false, why));
    EXPECT_EQ(why, "`tags[1]`: expected a string, found integer `1`");
    EXPECT_FALSE(fits_t(t, json::parse(R"({"n":1,"by_day":{"a":"x"}})"), false, why));
    EXPECT_EQ(why, "`by_day.a`: expected a number, found a string");
    // The positional form of a record, as some replies write their rows.
    const Type edge = record_t({"Edge", {required("a", usize_t()), required("b", usize_t()), optional("sim", f64_t())}});
    EXPECT_TRUE(fits_t(edge, json::parse("[0, 2, null]"), true, why)) << why;
    EXPECT_FALSE(fits_t(edge, json::parse("[0]"), true, why));
    EXPECT_EQ(why, "invalid length 1, expected record Edge with 3 elements");
    // Only a body that is no JSON cannot be read at all.
    auto garbled = read_reply(routes::get_rules, "{\"rules\":");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().message(), "the reply of /rules is not JSON");
}

}  // namespace
}  // namespace tarnwick::api
