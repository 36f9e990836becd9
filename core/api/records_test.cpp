#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/batch_item.h"
#include "core/api/body_decode.h"
#include "core/api/deliver_request.h"
#include "core/api/e2e_requests.h"
#include "core/api/inline_requests.h"
#include "core/api/memory_requests.h"
#include "core/api/rewrite_requests.h"
#include "core/api/rewrite_example.h"
#include "core/api/setting_requests.h"
#include "core/api/style_requests.h"
#include "core/api/task_requests.h"
#include "testing/build_paths.h"
#include "core/api/routes.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;

// One body of one route: what it decodes to (every field of the record),
// or the decoder's message.
struct Case {
    const Route& route;
    const char* body;
    const char* decoded;  // null: fails with `message`
    const char* message = nullptr;
};

void check(const Case& c) {
    SCOPED_TRACE(std::string(c.route.path) + " " + c.body);
    auto got = decode_request(c.route, c.body);
    if (c.decoded) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, json::parse(c.decoded));
    } else {
        ASSERT_FALSE(got.has_value()) << got->dump();
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(RequestRecords, TheSevenWriteRecordsInTheirOrder) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_inline_write, R"(["hi", 5])", R"({"text":"hi","expected_pid":5})"},
        {r::post_inline_write, "[]", nullptr, "invalid length 0, expected record Req with 2 elements (line 1, column 2)"},
        {r::post_inline_write, R"({"text":"a","expected_pid":null})", nullptr,
         "invalid type: null, expected a whole number from -2147483648 to 2147483647 (line 1, column 31)"},
        {r::post_inline_write, R"({"text":"a","text":"b"})", nullptr, "duplicate field `text` (line 1, column 18)"},
        {r::post_inline_type_burst, R"(["x", 7, true])", R"({"text":"x","expected_pid":7,"pre_clear":true})"},
        {r::post_inline_type_burst, "[]", nullptr, "invalid length 0, expected record Req with 3 elements (line 1, column 2)"},
        {r::post_inline_type, R"(["t", 1, 50, true, false, 2, 3, 4, true, false, true, true, 9, true, "abc", true, "x", ""])",
         R"({"text":"t","expected_pid":1,"char_delay_ms":50,"pre_clear":true,"pre_clear_selects_only":false,
             "left_arrow_count":2,"backspace_count":3,"forward_delete_count":4,"shift_end_select_first":true,
             "cmd_shift_up_select_first":false,"slow_clear_keystrokes":true,"shift_enter_for_newline":true,
             "frontmost_guard_pid":9,"ignore_cancel":true,"expect_selection":"abc","selection_in_place":true,
             "replace_with":"x","html":""})"},
        {r::post_inline_type, "[]", nullptr, "invalid length 0, expected record Req with 18 elements (line 1, column 2)"},
        {r::post_inline_type, R"({"text":"t","backspace_count":-1})", nullptr,
         "invalid value: integer `-1`, expected a count of 0 or more (line 1, column 32)"},
        {r::post_inline_type, R"({"text":"t","char_delay_ms":-1})", nullptr,
         "invalid value: integer `-1`, expected a whole number of 0 or more (line 1, column 30)"},
        {r::post_inline_paste_dictation, R"(["words", "tok"])", R"({"text":"words","target_token":"tok"})"},
        {r::post_inline_paste_dictation, R"({"text":"w","target_token":3})", nullptr,
         "invalid type: integer `3`, expected a string (line 1, column 28)"},
        {r::post_inline_paste_at_cursor, R"(["p", 1, 2, true, "<b>p</b>"])",
         R"({"text":"p","expected_pid":1,"frontmost_guard_pid":2,"ignore_cancel":true,"html":"<b>p</b>"})"},
        {r::post_inline_paste_at_cursor, "[]", nullptr, "invalid length 0, expected record Req with 5 elements (line 1, column 2)"},
        {r::post_inline_replace_after_mention, R"(["r", 4, 5])", R"({"text":"r","expected_pid":4,"frontmost_guard_pid":5})"},
        {r::post_inline_replace_after_mention, "[]", nullptr,
         "invalid length 0, expected record Req with 3 elements (line 1, column 2)"},
        {r::post_inline_replace_after_mention, R"({"expected_pid":4})", nullptr, "missing field `text` (line 1, column 18)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, FieldReadsFramesAndTheDelivery) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_inline_select_range, R"([3, 4, 9])", R"({"start_utf16":3,"length_utf16":4,"expected_pid":9})"},
        {r::post_inline_select_range, R"({"start_utf16": 3})", nullptr, "missing field `length_utf16` (line 1, column 18)"},
        {r::post_inline_select_range, "[3]", nullptr, "invalid length 1, expected record Req with 3 elements (line 1, column 3)"},
        {r::post_inline_focus_frame, "{}", R"({"pid":0,"identity":false})"},
        {r::post_inline_focus_frame, "[12, true]", R"({"pid":12,"identity":true})"},
        {r::post_inline_target_frame, "[]", nullptr, "invalid length 0, expected record Req with 1 element (line 1, column 2)"},
        {r::post_inline_target_frame, R"({"target_id": -1})", nullptr,
         "invalid value: integer `-1`, expected a whole number of 0 or more (line 1, column 16)"},
        {r::post_inline_target_release, "[8]", R"({"target_id":8})"},
        {r::post_inline_recover_prompt, R"([5, "edit"])", R"({"expected_pid":5,"mode":"edit"})"},
        {r::post_inline_wake_gmail, "[]", R"({"expected_pid":0})"},
        {r::post_inline_expand_gmail_quote, "[6]", R"({"expected_pid":6})"},
        {r::post_inline_deliver, R"({"target_id": 7, "text": "hi"})",
         R"({"target_id":7,"text":"hi","range_start_utf16":null,"range_len_utf16":null,"original_slice":"","full_slice":"",
             "slice_start_utf16":null,"expected_pid":0,"frontmost_guard_pid":0,"skip_ax_write":false,"fallback_mode":"",
             "fallback_text":"","fallback_html":null,"text_html":null,"cascade_left_arrows":0,"cascade_backspaces":0,
             "cascade_forward_deletes":0,"cascade_caret_utf16":0,"cascade_select_to_top":false,"readback":false})"},
        {r::post_inline_deliver, R"([7, "hi", 2, 3, "ab", "xaby", 1, 44, 45, true, "cascade"])",
         R"({"target_id":7,"text":"hi","range_start_utf16":2,"range_len_utf16":3,"original_slice":"ab","full_slice":"xaby",
             "slice_start_utf16":1,"expected_pid":44,"frontmost_guard_pid":45,"skip_ax_write":true,"fallback_mode":"cascade",
             "fallback_text":"","fallback_html":null,"text_html":null,"cascade_left_arrows":0,"cascade_backspaces":0,
             "cascade_forward_deletes":0,"cascade_caret_utf16":0,"cascade_select_to_top":false,"readback":false})"},
        {r::post_inline_deliver, "[7]", nullptr,
         "invalid length 1, expected record DeliverToTargetRequest with 20 elements (line 1, column 3)"},
        {r::post_inline_deliver, "{}", nullptr, "missing field `target_id` (line 1, column 2)"},
        {r::post_inline_deliver, R"({"target_id": 7})", nullptr, "missing field `text` (line 1, column 16)"},
        {r::post_inline_deliver, R"({"target_id": 7, "text": "a", "expected_pid": 3000000000})", nullptr,
         "invalid value: integer `3000000000`, expected a whole number from -2147483648 to 2147483647 (line 1, column 56)"},
        {r::post_inline_deliver, R"({"target_id": 7, "text": "a", "range_start_utf16": null, "expected_pid": null})", nullptr,
         "invalid type: null, expected a whole number from -2147483648 to 2147483647 (line 1, column 77)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, RewriteOutputsAndCaptureControls) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_inline_rewrite_template_feedback, R"(["slack", "", "my words", "shorter"])",
         R"({"app":"slack","domain":"","original_message":"my words","instruction":"shorter"})"},
        {r::post_inline_rewrite_template_feedback, R"({"app":"slack","original_message":"m"})", nullptr,
         "missing field `instruction` (line 1, column 38)"},
        {r::post_inline_rewrite_similar_outputs, R"(["q", 4, "mail", "x.org", true])",
         R"({"query":"q","limit":4,"app":"mail","domain":"x.org","ring":true})"},
        {r::post_inline_rewrite_similar_outputs, R"(["q"])", R"({"query":"q","limit":null,"app":"","domain":"","ring":false})"},
        {r::post_inline_rewrite_similar_outputs, "[]", nullptr,
         "invalid length 0, expected record Req with 5 elements (line 1, column 2)"},
        {r::post_inline_rewrite_similar_outputs, R"({"query":"q"})", R"({"query":"q","limit":null,"app":"","domain":"","ring":false})"},
        {r::post_inline_rewrite_kept_outputs, R"(["mail", "x.org", 2])", R"({"app":"mail","domain":"x.org","limit":2})"},
        {r::post_inline_rewrite_recipient_dossier, "[]", R"({"names":[],"emails":[],"partner":"","before":null})"},
        {r::post_inline_rewrite_recipient_dossier, R"([["Ada"], ["ada@x.org"], "ada", 100])",
         R"({"names":["Ada"],"emails":["ada@x.org"],"partner":"ada","before":100})"},
        {r::post_inline_rewrite_recipient_dossier, R"({"names":null})", nullptr,
         "invalid type: null, expected a list (line 1, column 13)"},
        {r::post_capture_pause, "[]", R"({"duration_s":null})"},
        {r::post_capture_pause, "{}", R"({"duration_s":null})"},
        {r::post_capture_pause, R"({"duration_s":null})", R"({"duration_s":null})"},
        {r::post_capture_pause, "[600]", R"({"duration_s":600})"},
        {r::post_capture_pause, R"({"duration_s":-5})", nullptr, "invalid value: integer `-5`, expected a whole number of 0 or more (line 1, column 16)"},
        {r::post_capture_pause, " ", nullptr, "unexpected end of the text in a value (line 1, column 1)"},
        {r::post_capture_blacklist, R"({"rules":[["app","slack"],{"pattern":"x.org","kind":"domain"}]})",
         R"({"rules":[{"kind":"app","pattern":"slack"},{"kind":"domain","pattern":"x.org"}]})"},
        {r::post_capture_blacklist, R"({"rules":[["app"]]})", nullptr,
         "invalid length 1, expected record BlacklistRule with 2 elements (line 1, column 17)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, StyleRecordsInTheirOrder) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_personalization_style, R"([5, 2, null, "x", "all surfaces", true])",
         R"({"note_id":5,"revision":2,"expected":null,"bullet":"x","surface":"all surfaces","enabled":true,"promote":false})"},
        {r::post_personalization_style, R"([5, 2, null, "x", "all surfaces"])", nullptr,
         "invalid length 5, expected record StyleSave with 7 elements (line 1, column 33)"},
        {r::post_personalization_style, R"({"note_id":5,"revision":2,"bullet":"x","surface":"s"})", nullptr,
         "missing field `enabled` (line 1, column 53)"},
        {r::post_personalization_style_delete, "[7, 1]", nullptr,
         "invalid length 2, expected record StyleDelete with 3 elements (line 1, column 6)"},
        {r::post_personalization_style_delete, "[7, 1, null]", R"({"note_id":7,"revision":1,"expected":null})"},
        {r::post_style_stated, "[]", nullptr, "invalid length 2, expected record Req with 7 elements (line 1, column 2)"},
        {r::post_style_stated, R"(["", "slack", "No emoji", "lexical"])",
         R"({"action":"","surface":"slack","bullet":"No emoji","kind":"lexical","check":null,"arg":null,"origin_id":""})"},
        {r::post_inline_examples, "[]", R"({"action":"","surface":"","label":"","examples":[],"example_id":null})"},
        {r::post_inline_examples, R"(["forget", "mail", "", [], 4])",
         R"({"action":"forget","surface":"mail","label":"","examples":[],"example_id":4})"},
        {r::post_inline_examples, R"({"examples":null})", nullptr, "invalid type: null, expected a list (line 1, column 16)"},
        {r::post_style_replace, R"(["learned"])", nullptr, "invalid length 2, expected record Req with 3 elements (line 1, column 11)"},
        {r::post_style_replace, R"(["learned", null, [["all", "Be brief"]]])",
         R"({"source":"learned","surface":null,"notes":[{"surface":"all","bullet":"Be brief","updated_at":null}]})"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, RewriteUseAndOutputRecords) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_inline_rewrite_record, R"(["slack"])", R"({"app":"slack","domain":null,"mode":null})"},
        {r::post_inline_rewrite_record, R"(["mail", "x.org", "edit"])", R"({"app":"mail","domain":"x.org","mode":"edit"})"},
        {r::post_inline_rewrite_record, "[]", nullptr, "invalid length 0, expected record Req with 3 elements (line 1, column 2)"},
        {r::post_inline_rewrite_record, R"({"domain":"x.org"})", nullptr, "missing field `app` (line 1, column 18)"},
        {r::post_inline_rewrite_record_output, R"({"output":"Hi"})",
         R"({"app":"","domain":null,"instruction":"","output":"Hi","arm":null,"mode":null,"latency_total_ms":null,
             "latency_context_ms":null,"latency_llm_ms":null,"delivered_at":null,"edit_instructions":[],
             "succession_key":null,"length_hint_shown":null,"rendered_note_ids":[],"partner":null,"partner_slug":null,
             "partner_names":[],"partner_emails":[]})"},
        // The output is the fourth element: fewer than four fail on it, whatever was read.
        {r::post_inline_rewrite_record_output, R"(["slack", null, "shorter"])", nullptr,
         "invalid length 3, expected record Req with 18 elements (line 1, column 26)"},
        {r::post_inline_rewrite_record_output, "[]", nullptr,
         "invalid length 3, expected record Req with 18 elements (line 1, column 2)"},
        {r::post_inline_rewrite_record_output,
         R"(["slack", "x.org", "shorter", "Hi", "a", "edit", 1, 2, 3, 4, ["again"], "k", null, [7], "ann", null, ["Ann"], ["a@x.org"]])",
         R"({"app":"slack","domain":"x.org","instruction":"shorter","output":"Hi","arm":"a","mode":"edit","latency_total_ms":1,
             "latency_context_ms":2,"latency_llm_ms":3,"delivered_at":4,"edit_instructions":["again"],"succession_key":"k",
             "length_hint_shown":null,"rendered_note_ids":[7],"partner":"ann","partner_slug":null,"partner_names":["Ann"],
             "partner_emails":["a@x.org"]})"},
        {r::post_inline_rewrite_record_output, R"({"output":"Hi","edit_instructions":null})", nullptr,
         "invalid type: null, expected a list (line 1, column 39)"},
        {r::post_inline_rewrite_record_output, R"({"output":"Hi","delivered_at":1.5})", nullptr,
         "invalid type: floating point `1.5`, expected a whole number (line 1, column 33)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, UsageStatsAndTestRoutes) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_stats_record, R"(["edit"])", R"({"kind":"edit"})"},
        {r::post_stats_record, "[]", nullptr, "invalid length 0, expected record Req with 1 element (line 1, column 2)"},
        {r::post_e2e_forget_template_feedback, R"({"contains":["a","b"]})", R"({"contains":["a","b"]})"},
        {r::post_e2e_forget_template_feedback, "{}", nullptr, "missing field `contains` (line 1, column 2)"},
        {r::post_e2e_snapshots, R"(["mail", 10])", R"({"app":"mail","since":10,"limit":null})"},
        {r::post_e2e_snapshots, R"(["mail"])", nullptr, "invalid length 1, expected record Req with 3 elements (line 1, column 8)"},
        {r::post_e2e_snapshots, R"({"app":"","since":0,"limit":-1})", nullptr,
         "invalid value: integer `-1`, expected a count of 0 or more (line 1, column 30)"},
        {r::post_e2e_flush_sends, R"(["style"])", R"({"surface":"style","app":null})"},
        {r::post_e2e_flush_sends, R"({"app":"mail"})", nullptr, "missing field `surface` (line 1, column 14)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(RequestRecords, PreferenceRecords) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_preferences_nudges_enabled, "[false]", R"({"enabled":false})"},
        {r::post_preferences_meeting_briefs, "{}", nullptr, "missing field `enabled` (line 1, column 2)"},
        {r::post_preferences_clipboard_capture, R"({"enabled":"yes"})", nullptr,
         "invalid type: string \"yes\", expected a boolean (line 1, column 16)"},
        {r::post_preferences_onboarding_active, R"({"enabled":true})", nullptr, "missing field `active` (line 1, column 16)"},
        {r::post_preferences_builtin_checkins, R"({"morning":[true,"07:30"],"evening":{"enabled":false,"time":"18:00","prompt":"p"}})",
         R"({"morning":{"enabled":true,"time":"07:30","prompt":null},"evening":{"enabled":false,"time":"18:00","prompt":"p"}})"},
        {r::post_preferences_builtin_checkins, R"({"morning":[true]})", nullptr,
         "invalid length 1, expected record Beat with 3 elements (line 1, column 17)"},
        {r::post_preferences_capture_window, R"([["custom","08:00","18:00"],["never","00:00","00:00"]])",
         R"({"weekday":{"mode":"custom","start":"08:00","end":"18:00"},"weekend":{"mode":"never","start":"00:00","end":"00:00"}})"},
        {r::post_preferences_capture_window, R"({"weekday":["always","08:00"]})", nullptr,
         "invalid length 2, expected record Win with 3 elements (line 1, column 29)"},
    };
    for (const auto& c : cases) check(c);
}

// Tasks and rules: a short positional body fails on the first field that
// has no default, optional fields included.
TEST(RequestRecords, TaskAndRuleRecords) {
    namespace r = routes;
    const Case cases[] = {
        {r::post_work_update, R"({"id":"w1","action":"done","revision":3})",
         R"({"id":"w1","action":"done","revision":3,"settings":null})"},
        {r::post_work_update, R"(["w1", "defer", 3, {"note":"n"}])",
         R"({"id":"w1","action":"defer","revision":3,"settings":{"note":"n"}})"},
        {r::post_work_update, R"(["w1", "done", 3])", nullptr,
         "invalid length 3, expected record Req with 4 elements (line 1, column 17)"},
        {r::post_loops_update, R"({"loop_id":"l1","status":"done"})", R"({"loop_id":"l1","status":"done","revision":null})"},
        {r::post_loops_update, R"(["l1", "done"])", nullptr, "invalid length 2, expected record Req with 3 elements (line 1, column 14)"},
        {r::post_promises_update, R"(["l1"])", nullptr, "invalid length 1, expected record Req with 2 elements (line 1, column 6)"},
        {r::post_rules, R"([null, "Standup", "Ask", "daily"])",
         R"({"rule_id":null,"label":"Standup","prompt":"Ask","schedule_kind":"daily","days_of_week":"","hour":0,"minute":0,
             "interval_minutes":0,"fire_at":null})"},
        {r::post_rules, R"([null, "Standup", "Ask"])", nullptr, "invalid length 3, expected record Req with 9 elements (line 1, column 24)"},
        {r::post_rules_update, R"({"label":"a","prompt":"b","schedule_kind":"once"})", nullptr,
         "missing field `rule_id` (line 1, column 49)"},
        {r::post_mcp_client_hello, R"(["Claude"])", R"({"name":"Claude","version":null,"heartbeat":false})"},
        {r::post_mcp_registration, "[]", R"({"enabled":true})"},
        // The user's name alone, in either form; the e-mail may be left off.
        {r::post_identity_set_name, R"(["Ada"])", R"({"name":"Ada","email":null})"},
        {r::post_identity_set_name, R"({"email":"a@b.c"})", nullptr, "missing field `name` (line 1, column 17)"},
        {r::post_identity_append, R"(["Work"])", nullptr, "invalid length 1, expected record Req with 2 elements (line 1, column 8)"},
        {r::post_import, R"(["/tmp/x"])", R"({"path":"/tmp/x","dry_run":false})"},
        {r::post_chat_record, R"(["user", "hi", null])", nullptr,
         "invalid length 3, expected record Req with 4 elements (line 1, column 20)"},
        {r::post_time_rules, R"(["Acme"])", R"({"project":"Acme","app":null,"domain":null,"title_contains":null})"},
        {r::post_time_rules_delete, R"({"rule_id":"3"})", nullptr, "invalid type: string \"3\", expected a whole number (line 1, column 14)"},
        {r::post_nudges_insert, R"(["k", "t", "b"])", nullptr, "invalid length 3, expected record Req with 5 elements (line 1, column 15)"},
        {r::post_nudges_insert, R"(["k", "t", "b", null])",
         R"({"kind":"k","title":"t","body":"b","deep_link":null,"dedupe_key":null})"},
        {r::post_personalization_wiki, R"({"slug":"a","revision":0,"expected_body":"","summary":"","body":"","corrections":""})",
         nullptr, "missing field `expected_summary` (line 1, column 84)"},
    };
    for (const auto& c : cases) check(c);
}

// The routes whose decoding failures carry no "invalid body: " prefix, as
// their entries say, and the entries with records.
TEST(RequestRecords, EntriesSayWhichRoutesHaveRecordsAndPlainErrors) {
    std::set<std::string_view> plain;
    std::size_t with_records = 0;
    for (const Route* r : all_routes()) {
        if (r->plain_decode_errors) plain.insert(r->path);
        if (r->request) {
            ++with_records;
            EXPECT_EQ(r->method, Method::post) << r->path;
        }
    }
    EXPECT_EQ(plain, (std::set<std::string_view>{"/work/update", "/promises/update", "/inline/paste-dictation",
                                                 "/inline-rewrite/template-feedback", "/personalization/style/delete",
                                                 "/personalization/wiki", "/personalization/style"}));
    EXPECT_EQ(with_records, 67u);
    auto none = decode_request(routes::post_loops_run, "{}");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "/loops/run has no request record");
}

// Every POST route declares its body: a request record (a list of them for
// /batch), or none needed (no body, or any JSON it may ignore).
TEST(RequestRecords, EveryPostBodyIsDeclared) {
    for (const Route* r : all_routes()) {
        if (r->method != Method::post) continue;
        EXPECT_TRUE((r->request != nullptr) != r->no_body_needed) << r->path;
        EXPECT_TRUE(!r->request_is_list || r->request) << r->path;
    }
    // The shared rewrite trace: its RecordSpec names the type's 23 keys in order.
    const auto& spec = records::rewrite_example();
    ASSERT_EQ(spec.fields.size(), example_keys().size());
    for (std::size_t i = 0; i < spec.fields.size(); ++i) EXPECT_EQ(spec.fields[i].name, example_keys()[i]) << i;
    const json body = example_to_json(RewriteExample{});
    EXPECT_TRUE(check_request(routes::post_rewrite_feedback_record, body));
    json misspelt = body;
    misspelt["windw_title"] = "x";
    EXPECT_FALSE(check_request(routes::post_rewrite_feedback_record, misspelt));
    // A batch is a list of its items, each read by the record.
    check({routes::post_batch, R"([{"path":"/todos"},{"path":"/search","params":{"q":"a"}}])",
           R"([{"path":"/todos","params":{}},{"path":"/search","params":{"q":"a"}}])"});
    auto refused = wire::decode_value(R"([{"path":"/todos","parms":{}}])",
                                      wire::array_of(wire::record_t(records::batch_item())), wire::UnknownKeys::refuse);
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(check_request(routes::post_batch, json::parse(R"([{"path":"/todos"},{"pth":"/x"}])")));
    EXPECT_TRUE(check_request(routes::post_batch, json::parse(R"([{"path":"/todos"}])")));
    check({routes::post_e2e_desktop_scene, R"({"scene":{"windows":[]}})", R"({"scene":{"windows":[]}})"});
}

// A key no field names: skipped for a newer sender outside test, refused
// under test and in debug builds, where it is a misspelling.
TEST(RequestRecords, AnUnknownKeyIsSkippedOrRefusedByThePolicy) {
    const auto& spec = routes::post_inline_write.request();
    auto skipped = wire::decode_record(R"({"text":"a","extra":[1,{"x":2}]})", spec, wire::UnknownKeys::skip);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
    EXPECT_EQ(*skipped, json::parse(R"({"text":"a","expected_pid":0})"));
    auto refused = wire::decode_record(R"({"text":"a","expeted_pid":3})", spec, wire::UnknownKeys::refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "unknown field `expeted_pid`, expected one of `text`, `expected_pid` (line 1, column 25)");
}

// The typed records: each type's fields are those its RecordSpec declares, name by name, in
// order and of kinds its members hold; a value goes through the body the
// program writes and the decoder the daemon runs unchanged; a misspelt key
// in a body is refused on the sending side.
TEST(TypedRecords, DeliverRequestMatchesItsRecordSpecAndRoundTrips) {
    EXPECT_EQ(record_mismatch<DeliverRequest>(records::deliver()), "");
    DeliverRequest d;
    d.target_id = 18446744073709551615u;
    d.text = "Hi \u00e9";
    d.range_start_utf16 = 3;
    d.original_slice = "hi";
    d.full_slice = "hi there";
    d.expected_pid = -4;
    d.frontmost_guard_pid = 9;
    d.skip_ax_write = true;
    d.fallback_mode = "paste";
    d.text_html = "<b>Hi</b>";
    d.cascade_backspaces = 2;
    d.cascade_select_to_top = true;
    const json body = record_to_json(d);
    EXPECT_TRUE(check_request(routes::post_inline_deliver, body));
    auto decoded = wire::decode_record(body.dump(), records::deliver(), wire::UnknownKeys::refuse);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(record_from_json<DeliverRequest>(*decoded), d);
    // Absent optionals go out as null and come back empty; defaults fill a
    // body that leaves keys off.
    auto sparse = wire::decode_record(R"({"target_id":1,"text":"x"})", records::deliver());
    ASSERT_TRUE(sparse.has_value());
    EXPECT_EQ(record_from_json<DeliverRequest>(*sparse), (DeliverRequest{.target_id = 1, .text = "x"}));

    json misspelt = body;
    misspelt["cascade_backspace"] = misspelt["cascade_backspaces"];
    misspelt.erase("cascade_backspaces");
    auto fits = check_request(routes::post_inline_deliver, misspelt);
    ASSERT_FALSE(fits);
    EXPECT_EQ(fits.error().message(), "/inline/deliver: the body's key `cascade_backspace` is no field of its record");
}

// A wire type as text, with a list's or a map's element.
std::string type_text(const wire::Type& t) {
    return wire::expected_text(t) + (t.element ? " of " + type_text(*t.element) : std::string());
}

// A RecordSpec as text: each field's name, the kind of its values, how its
// key may be absent, and its default.
std::string spec_text(const wire::RecordSpec& spec) {
    std::string out = spec.name + ":";
    for (const auto& f : spec.fields) {
        static const char* const kPresence[] = {"required", "optional", "defaulted", "optional_defaulted"};
        out += " " + f.name + " (" + type_text(f.type) + ", " +
               kPresence[static_cast<int>(f.presence)] +
               (f.presence == wire::Presence::defaulted ? " " + f.default_value.dump() : std::string()) + ")";
    }
    return out;
}

// The task routes', the switches', the memory routes' and the style routes' records are made from their types' field lists
// (record_spec_of): their wire forms, each field's name, kind and presence,
// are these, whatever a later edit of a field list says.
TEST(TypedRecords, TheTaskRecordsMadeFromTheirTypesKeepTheirWireForms) {
    const std::pair<const wire::RecordSpec&, const char*> cases[] = {
        {records::todos_add(), "Req: text (a string, required)"},
        {records::todos_set_done(), "Req: todo_id (a whole number, required) done (a boolean, required)"},
        {records::todos_delete(), "Req: todo_id (a whole number, required)"},
        {records::loops_update(),
         "Req: loop_id (a string, required) status (a string, required) revision (a whole number, optional)"},
        {records::work_update(),
         "Req: id (a string, required) action (a string, required) revision (a whole number, required) settings "
         "(any valid JSON value, optional)"},
        {records::promises_update(), "Req: loop_id (a string, required) action (a string, required)"},
        {records::time_rule_add(),
         "Req: project (a string, required) app (a string, optional_defaulted) domain (a string, optional_defaulted) "
         "title_contains (a string, optional_defaulted)"},
        {records::time_rule_delete(), "Req: rule_id (a whole number, required)"},
        {records::workflows_update(), "Req: id (a string, required) status (a string, required)"},
        {records::enabled_switch(), "Req: enabled (a boolean, required)"},
        {records::onboarding_active(), "Req: active (a boolean, required)"},
        {records::nudges_mark_seen(), "Req: id (a string, required) rendered_text (a string, optional_defaulted)"},
        {records::nudges_dismiss(), "Req: id (a string, required)"},
        {records::rule_toggle(), "Req: rule_id (a string, required) enabled (a boolean, required)"},
        {records::rule_delete(), "Req: rule_id (a string, required)"},
        {records::chat_record(),
         "Req: role (a string, required) content (a string, required) thread_id (a string, optional) origin (a string, "
         "optional)"},
        {records::chat_flush(), "Req: thread_id (a string, required)"},
        {records::identity_set_name(), "Req: name (a string, required) email (a string, optional_defaulted)"},
        {records::identity_append(), "Req: heading (a string, required) note (a string, required)"},
        {records::import_source(), "Req: path (a string, required) dry_run (a boolean, defaulted false)"},
        {records::wiki_save(),
         "WikiSave: slug (a string, required) revision (a whole number, required) expected_body (a string, required) "
         "expected_summary (a string, required) summary (a string, required) body (a string, required) corrections (a "
         "string, required) resume (a boolean, defaulted false)"},
        {records::style_save(),
         "StyleSave: note_id (a whole number, required) revision (a whole number, required) expected (any valid JSON "
         "value, optional) bullet (a string, required) surface (a string, required) enabled (a boolean, required) "
         "promote (a boolean, defaulted false)"},
        {records::style_delete(),
         "StyleDelete: note_id (a whole number, required) revision (a whole number, required) expected (any valid "
         "JSON value, optional)"},
        {records::style_stated(),
         "Req: action (a string, defaulted \"\") surface (a string, defaulted \"\") bullet (a string, required) kind (a "
         "string, defaulted \"\") check (a string, optional_defaulted) arg (a string, optional_defaulted) origin_id (a "
         "string, defaulted \"\")"},
        {records::inline_examples(),
         "Req: action (a string, defaulted \"\") surface (a string, defaulted \"\") label (a string, defaulted \"\") "
         "examples (a list of a string, defaulted []) example_id (a whole number, optional_defaulted)"},
    };
    for (const auto& [spec, text] : cases) EXPECT_EQ(spec_text(spec), text);
}

// /loops/update: the type matches its RecordSpec; the pages name its fields in camel
// case, as the dashboard's call does.
TEST(TypedRecords, TaskRequestsMatchTheirRecordSpecsAndThePagesSpelling) {
    EXPECT_EQ(record_mismatch<TodoAddRequest>(records::todos_add()), "");
    EXPECT_EQ(record_mismatch<TodoSetDoneRequest>(records::todos_set_done()), "");
    EXPECT_EQ(record_mismatch<TodoDeleteRequest>(records::todos_delete()), "");
    EXPECT_EQ(record_mismatch<LoopUpdateRequest>(records::loops_update()), "");
    EXPECT_EQ(record_to_json(TodoSetDoneRequest{12, true}), json::parse(R"({"todo_id":12,"done":true})"));
    const LoopUpdateRequest u{"todo:4", "done", 7};
    auto decoded = wire::decode_record(record_to_json(u).dump(), records::loops_update(), wire::UnknownKeys::refuse);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(record_from_json<LoopUpdateRequest>(*decoded), u);
    EXPECT_EQ(record_to_json(LoopUpdateRequest{"a", "open", std::nullopt}),
              json::parse(R"({"loop_id":"a","status":"open","revision":null})"));
    EXPECT_EQ(page_name("loop_id"), "loopId");
    EXPECT_EQ(page_name("cascade_caret_utf16"), "cascadeCaretUtf16");
    std::ifstream page(testing::source_dir() / "frontend/src/lib/dashboard/api.js");
    const std::string js((std::istreambuf_iterator<char>(page)), {});
    EXPECT_NE(js.find("invoke('loops_update', { loopId, status, revision })"), std::string::npos)
        << "the dashboard's call names the record's fields as the command table reads them";
}

// The switches, the rules' toggles and the nudges' claims: each type is its
// spec, and goes through the body the program writes and the daemon's
// decoder unchanged.
template <class T>
void round_trips(const T& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    EXPECT_EQ(record_mismatch<T>(route.request()), "");
    const json body = record_to_json(v);
    EXPECT_TRUE(check_request(route, body));
    auto decoded = decode_request(route, body.dump());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(record_from_json<T>(*decoded), v);
}

TEST(TypedRecords, SwitchesRulesAndNudgeClaimsMatchTheirRecordSpecs) {
    for (const Route* r : {&routes::post_preferences_nudges_enabled, &routes::post_preferences_meeting_briefs,
                           &routes::post_preferences_clipboard_capture, &routes::post_mcp_registration,
                           &routes::post_rewrite_feedback_configure})
        round_trips(EnabledSwitch{true}, *r);
    round_trips(OnboardingActive{true}, routes::post_preferences_onboarding_active);
    round_trips(RuleToggleRequest{"r-1", true}, routes::post_rules_toggle);
    round_trips(RuleDeleteRequest{"r-1"}, routes::post_rules_delete);
    round_trips(NudgeSeenRequest{"n-1", "Stand up"}, routes::post_nudges_mark_seen);
    round_trips(NudgeSeenRequest{"n-1", std::nullopt}, routes::post_nudges_mark_seen);
    round_trips(NudgeDismissRequest{"n-1"}, routes::post_nudges_dismiss);
    EXPECT_EQ(page_name("rule_id"), "ruleId");
}

// The inline records: each type matches its RecordSpec and goes through the body the
// program writes and the daemon's decoder unchanged, every field set away
// from its default so that a field dropped on either side shows.
TEST(TypedRecords, InlineRequestsMatchTheirRecordSpecsAndRoundTrip) {
    namespace r = routes;
    round_trips(TargetIdRequest{18446744073709551615u}, r::post_inline_target_frame);
    round_trips(TargetIdRequest{3}, r::post_inline_target_release);
    round_trips(FocusFrameRequest{-7, true}, r::post_inline_focus_frame);
    round_trips(RecoverPromptRequest{5, "google_grid"}, r::post_inline_recover_prompt);
    round_trips(ExpectedPidRequest{6}, r::post_inline_wake_gmail);
    round_trips(ExpectedPidRequest{2147483647}, r::post_inline_expand_gmail_quote);
    round_trips(SelectRangeRequest{3, 4, 9}, r::post_inline_select_range);
    round_trips(WriteValueRequest{"a\u00e9", 5}, r::post_inline_write);
    round_trips(TypeBurstRequest{"x", 7, true}, r::post_inline_type_burst);
    const TypeTextRequest typed{"t", 1, 50, true, true, 2, 3, 4, true, true, true, true, 9, true, "abc", true, "x", "<b>x</b>"};
    round_trips(typed, r::post_inline_type);
    round_trips(TypeTextRequest{.text = "t", .expect_selection = std::nullopt}, r::post_inline_type);
    round_trips(PasteDictationRequest{"words", "tok"}, r::post_inline_paste_dictation);
    round_trips(PasteAtCursorRequest{"p", 1, 2, true, "<b>p</b>"}, r::post_inline_paste_at_cursor);
    round_trips(ReplaceAfterMentionRequest{"r", 4, 5}, r::post_inline_replace_after_mention);
    // A misspelt key is refused on the sending side, and by the daemon's
    // decoder under test, rather than read as the field's default.
    json misspelt = record_to_json(typed);
    misspelt["backspace_cont"] = misspelt["backspace_count"];
    misspelt.erase("backspace_count");
    auto fits = check_request(r::post_inline_type, misspelt);
    ASSERT_FALSE(fits);
    EXPECT_EQ(fits.error().message(), "/inline/type: the body's key `backspace_cont` is no field of its record");
    EXPECT_FALSE(wire::decode_record(misspelt.dump(), records::type_text(), wire::UnknownKeys::refuse).has_value());
}

// The read's options: the program writes them with the type, and the daemon
// reads them back with the same type, leniently (the route takes any JSON):
// what the program writes comes back whole, and a key of another type, a
// body that is no object or a misspelt key keeps the default.
TEST(TypedRecords, TheReadsOptionsComeBackAsTheProgramWroteThem) {
    EXPECT_EQ(record_to_json(FieldReadOptions{false, true}),
              json::parse(R"({"with_local_context":false,"allow_cached_context":true})"));
    for (const FieldReadOptions o : {FieldReadOptions{false, false}, FieldReadOptions{false, true},
                                     FieldReadOptions{true, false}, FieldReadOptions{true, true}})
        EXPECT_EQ(record_from_reply<FieldReadOptions>(json::parse(record_to_json(o).dump())), o);
    const FieldReadOptions defaults{};
    EXPECT_TRUE(defaults.with_local_context);
    for (const char* body : {R"({"with_local_context":"no"})", "[false]", "null", R"({"with_local_contxt":false})"})
        EXPECT_EQ(record_from_reply<FieldReadOptions>(json::parse(body)), defaults) << body;
}

// The rewrite's records and the memory's writes: each type matches its RecordSpec and
// round-trips, lists and absent optionals included.
TEST(TypedRecords, RewriteAndMemoryRequestsMatchTheirRecordSpecsAndRoundTrip) {
    namespace r = routes;
    round_trips(TemplateFeedbackRequest{"Mail", "mail.example", "Hi Ann", "shorter"},
                r::post_inline_rewrite_template_feedback);
    round_trips(SimilarOutputsRequest{"q", 2, "Mail", "mail.example", true}, r::post_inline_rewrite_similar_outputs);
    round_trips(SimilarOutputsRequest{.query = "q"}, r::post_inline_rewrite_similar_outputs);
    round_trips(KeptOutputsRequest{"Mail", "d", 3}, r::post_inline_rewrite_kept_outputs);
    round_trips(RecipientDossierRequest{{"Ann", "Bo"}, {"ann@x.example"}, "ann", -5},
                r::post_inline_rewrite_recipient_dossier);
    round_trips(RewriteUseRequest{"gedit", "d", "edit"}, r::post_inline_rewrite_record);
    round_trips(RewriteUseRequest{"gedit", std::nullopt, std::nullopt}, r::post_inline_rewrite_record);
    const RewriteOutputRequest output{"Mail", "d",  "shorter", "Hi", "events_ring", "edit", 1, 2, 3, 4,
                                      {"warmer"}, "k", true, {7, 8}, "Ann", "ann", {"Ann"}, {"ann@x.example"}};
    round_trips(output, r::post_inline_rewrite_record_output);
    round_trips(RewriteOutputRequest{.output = "Hi"}, r::post_inline_rewrite_record_output);
    round_trips(StatsRecordRequest{"voice_note"}, r::post_stats_record);
    round_trips(ChatRecordRequest{"user", "hello", "t-1", "inline"}, r::post_chat_record);
    round_trips(ChatRecordRequest{"user", "hello", std::nullopt, std::nullopt}, r::post_chat_record);
    round_trips(ChatFlushRequest{"t-1"}, r::post_chat_flush);
    round_trips(IdentitySetNameRequest{"Ann", "ann@x.example"}, r::post_identity_set_name);
    round_trips(IdentityAppendRequest{"Work", "Writes short mails"}, r::post_identity_append);
    round_trips(ImportRequest{"/tmp/export.json", true}, r::post_import);
    json misspelt = record_to_json(output);
    misspelt["partner_email"] = misspelt["partner_emails"];
    misspelt.erase("partner_emails");
    EXPECT_FALSE(check_request(r::post_inline_rewrite_record_output, misspelt));
    EXPECT_FALSE(wire::decode_record(misspelt.dump(), records::rewrite_output(), wire::UnknownKeys::refuse).has_value());
}

// The capture's pause, the assistants' announcements, inserted nudges,
// scheduled and time rules, workflows and the test routes: each type matches its
// RecordSpec and round-trips; a rule to change must name its id.
TEST(TypedRecords, CaptureRulesWorkflowsAndTestRequestsMatchTheirRecordSpecsAndRoundTrip) {
    namespace r = routes;
    round_trips(CapturePauseRequest{600}, r::post_capture_pause);
    round_trips(CapturePauseRequest{std::nullopt}, r::post_capture_pause);
    round_trips(ClientHelloRequest{"Claude", "1.2", true}, r::post_mcp_client_hello);
    round_trips(ClientHelloRequest{"Claude", std::nullopt, false}, r::post_mcp_client_hello);
    round_trips(NudgeInsertRequest{"tip", "Title", "Body", "tarnwick://home", "k"}, r::post_nudges_insert);
    round_trips(NudgeInsertRequest{"tip", "Title", "Body", std::nullopt, std::nullopt}, r::post_nudges_insert);
    const RuleCreateRequest created{"r-1", "Standup", "Say hi", "weekly", "1,3", 9, 30, 15, 1700000000};
    round_trips(created, r::post_rules);
    round_trips(RuleCreateRequest{.label = "L", .prompt = "P", .schedule_kind = "once"}, r::post_rules);
    round_trips(RuleUpdateRequest{"r-1", "Standup", "Say hi", "daily", "", 9, 30, 0, std::nullopt}, r::post_rules_update);
    EXPECT_FALSE(decode_request(r::post_rules_update, R"({"label":"L","prompt":"P","schedule_kind":"once"})"));
    round_trips(TimeRuleAddRequest{"Tarnwick", "gedit", "x.example", "spec"}, r::post_time_rules);
    round_trips(TimeRuleAddRequest{"Tarnwick", std::nullopt, std::nullopt, std::nullopt}, r::post_time_rules);
    round_trips(TimeRuleDeleteRequest{-3}, r::post_time_rules_delete);
    round_trips(WorkflowUpdateRequest{"w-1", "accepted"}, r::post_workflows_update);
    round_trips(E2eSnapshotsRequest{"gedit", 1700000000, 5}, r::post_e2e_snapshots);
    round_trips(FlushSendsRequest{"mail", "Thunderbird"}, r::post_e2e_flush_sends);
    round_trips(FlushSendsRequest{"mail", std::nullopt}, r::post_e2e_flush_sends);
    round_trips(ForgetTemplateFeedbackRequest{{"a", "b"}}, r::post_e2e_forget_template_feedback);
    json misspelt = record_to_json(created);
    misspelt["intervall_minutes"] = 5;
    EXPECT_FALSE(check_request(r::post_rules, misspelt));
    EXPECT_FALSE(wire::decode_record(misspelt.dump(), records::rule_create(), wire::UnknownKeys::refuse).has_value());
}

// The stated rules and the user's examples.
TEST(TypedRecords, StatedRulesAndExamplesMatchTheirRecordSpecsAndRoundTrip) {
    round_trips(StyleStatedRequest{"remember", "mail", "No greetings", "format", "no_greeting", std::nullopt, "o-1"},
                routes::post_style_stated);
    round_trips(StyleStatedRequest{.action = "forget", .bullet = "greet"}, routes::post_style_stated);
    round_trips(InlineExamplesRequest{"remember", "mail", "short", {"Hi", "Thanks"}, std::nullopt},
                routes::post_inline_examples);
    round_trips(InlineExamplesRequest{.action = "forget", .example_id = 4}, routes::post_inline_examples);
    EXPECT_FALSE(check_request(routes::post_style_stated, json::parse(R"({"bullet":"b","orign_id":"x"})")));
}

// Records inside records: the ignore list's rules, the check-ins, the
// capture window and a replace's notes go out and come back field by field,
// and a nested record that drifted from its RecordSpec is found.
TEST(TypedRecords, NestedRecordsMatchTheirRecordSpecsAndRoundTrip) {
    namespace r = routes;
    const CaptureBlacklistRequest rules{{{"app", "Bank"}, {"site", "pay.example"}}};
    round_trips(rules, r::post_capture_blacklist);
    round_trips(rules, r::post_capture_blacklist_forget);
    round_trips(CaptureBlacklistRequest{}, r::post_capture_blacklist);
    round_trips(BuiltinCheckinsRequest{{true, "09:00", "Plan the day"}, {false, "18:00", std::nullopt}},
                r::post_preferences_builtin_checkins);
    round_trips(CaptureWindowRequest{{"hours", "08:00", "18:00"}, {"off", "", ""}}, r::post_preferences_capture_window);
    round_trips(StyleReplaceRequest{"learned", "mail", {{"mail", "Short", 5}, {"mail", "No emoji", std::nullopt}}},
                r::post_style_replace);
    EXPECT_EQ(record_to_json(rules), json::parse(R"({"rules":[{"kind":"app","pattern":"Bank"},{"kind":"site","pattern":"pay.example"}]})"));
    json misspelt = record_to_json(rules);
    misspelt["rules"][1]["patern"] = "x";
    EXPECT_FALSE(wire::decode_record(misspelt.dump(), records::capture_blacklist(), wire::UnknownKeys::refuse).has_value());
    // A rule record of other fields does not fit the list's element.
    const wire::RecordSpec other{"BlacklistRule", {wire::required("kind", wire::string_t())}};
    const wire::RecordSpec list{"Req", {wire::required("rules", wire::array_of(wire::record_t(other)))}};
    EXPECT_EQ(record_mismatch<CaptureBlacklistRequest>(list),
              "`rules`: the type's member cannot hold a list; ");
}

// The wiki page editor and the promises' actions.
TEST(TypedRecords, WikiSavesAndPromiseActionsMatchTheirRecordSpecsAndRoundTrip) {
    round_trips(WikiSaveRequest{"ann", 3, "old body", "old", "new", "new body", "not Bo", true},
                routes::post_personalization_wiki);
    round_trips(PromiseUpdateRequest{"promise:7", "done"}, routes::post_promises_update);
    EXPECT_FALSE(check_request(routes::post_promises_update, json::parse(R"({"loop_id":"p","acton":"done"})")));
}

// The style editor's saves and deletes, a piece of work's actions and the
// test routes' seeds and scenes, `any` values and nested lists included.
TEST(TypedRecords, EditorSavesWorkActionsSeedsAndScenesMatchTheirRecordSpecsAndRoundTrip) {
    namespace r = routes;
    const json shown = {{"bullet", "Be brief"}, {"surface", "mail"}};
    round_trips(StyleSaveRequest{5, 2, shown, "Be briefer", "mail", true, true}, r::post_personalization_style);
    round_trips(StyleSaveRequest{.note_id = 5, .bullet = "x", .surface = "all surfaces"}, r::post_personalization_style);
    round_trips(StyleDeleteRequest{7, 1, shown}, r::post_personalization_style_delete);
    round_trips(StyleDeleteRequest{7, 1, std::nullopt}, r::post_personalization_style_delete);
    round_trips(WorkUpdateRequest{"w-1", "configure", 3, json{{"note", "n"}, {"days", {1, 2}}}}, r::post_work_update);
    round_trips(WorkUpdateRequest{"w-1", "done", 3, std::nullopt}, r::post_work_update);
    const SeedWikiRequest seed{{{"Ann", "person", {"A.", "Annie"}, "Colleague", "Body", {{"Likes tea", "2026-01-01"}, {"Runs", std::nullopt}}},
                                {.title = "Acme", .page_type = "company"}}};
    round_trips(seed, r::post_e2e_seed_wiki);
    round_trips(SeedWikiRequest{}, r::post_e2e_seed_wiki);
    round_trips(DesktopSceneRequest{json{{"windows", json::array({{{"app", "gedit"}}})}}}, r::post_e2e_desktop_scene);
    json misspelt = record_to_json(StyleSaveRequest{.note_id = 5});
    misspelt["promte"] = true;
    misspelt.erase("promote");
    EXPECT_FALSE(check_request(r::post_personalization_style, misspelt));
    EXPECT_FALSE(wire::decode_record(misspelt.dump(), records::style_save(), wire::UnknownKeys::refuse).has_value());
}

// A batch is a list of items, each the record's type; its query map goes
// out and comes back whole.
TEST(TypedRecords, BatchItemsMatchTheirRecordSpecAndRoundTrip) {
    EXPECT_EQ(record_mismatch<BatchItem>(records::batch_item()), "");
    const std::vector<BatchItem> items{{"/todos", {}}, {"/search", {{"q", "a b"}, {"limit", "5"}}}};
    json body = json::array();
    for (const auto& i : items) body.push_back(record_to_json(i));
    EXPECT_TRUE(check_request(routes::post_batch, body));
    auto decoded = decode_request(routes::post_batch, body.dump());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    std::vector<BatchItem> back;
    for (const auto& d : *decoded) back.push_back(record_from_json<BatchItem>(d));
    EXPECT_EQ(back, items);
    // A map member holds only a map of its element's kind.
    const wire::RecordSpec listed{"BatchItem", {wire::required("path", wire::string_t()),
                                                wire::required("params", wire::array_of(wire::string_t()))}};
    EXPECT_EQ(record_mismatch<BatchItem>(listed), "`params`: the type's member cannot hold a list; ");
}

// The sender's check reads the records inside a body too: a misspelt key
// in a nested record, a list's element or a batch's item is found with its
// place; a record given positionally, and the keys of a value of any form,
// have no names to check.
TEST(TypedRecords, TheSendersCheckFindsAMisspeltKeyInsideNestedRecords) {
    namespace r = routes;
    const struct {
        const Route& route;
        const char* body;
        const char* message;  // empty: the body fits
    } cases[] = {
        {r::post_capture_blacklist, R"({"rules":[{"kind":"app","pattern":"a"},{"kind":"site","patern":"b"}]})",
         "/capture/blacklist: the body's key `rules[1].patern` is no field of its record"},
        {r::post_capture_blacklist, R"({"rules":[["app","a"],{"kind":"site","pattern":"b"}]})", ""},
        {r::post_e2e_seed_wiki, R"({"pages":[{"title":"Ann","facts":[{"text":"t"},{"text":"u","as_off":"x"}]}]})",
         "/e2e/seed-wiki: the body's key `pages[0].facts[1].as_off` is no field of its record"},
        {r::post_preferences_builtin_checkins, R"({"morning":{"enabled":true,"time":"07:30","promt":"p"}})",
         "/preferences/builtin-checkins: the body's key `morning.promt` is no field of its record"},
        {r::post_batch, R"([{"path":"/todos"},{"path":"/search","parms":{}}])",
         "/batch: the body's key `[1].parms` is no field of its record"},
        {r::post_batch, R"([{"path":"/search","params":{"q":"a","anything":"b"}}])", ""},
        {r::post_e2e_desktop_scene, R"({"scene":{"windowz":[]}})", ""},
        {r::post_work_update, R"({"id":"w","action":"configure","revision":1,"settings":{"any":"key"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto fits = check_request(c.route, json::parse(c.body));
        if (*c.message) {
            ASSERT_FALSE(fits);
            EXPECT_EQ(fits.error().message(), c.message);
        } else {
            EXPECT_TRUE(fits) << fits.error().message();
        }
    }
}

// A list member holds only a list of its element's kind.
struct Listed {
    std::vector<bool> rules;
};
constexpr auto record_fields(const Listed*) { return std::tuple{field("rules", &Listed::rules)}; }

TEST(TypedRecords, AListMemberMustHoldTheListsElements) {
    EXPECT_EQ(record_mismatch<Listed>(records::e2e_forget_template_feedback()),
              "field 1 is `contains`, the type's is `rules`; ");
    const wire::RecordSpec texts{"Req", {wire::required("rules", wire::array_of(wire::string_t()))}};
    EXPECT_EQ(record_mismatch<Listed>(texts), "`rules`: the type's member cannot hold a list; ");
}

// The comparison finds each kind of drift: a renamed, a retyped, a missing
// and an extra field, and optional presence on one side only.
struct Drifted {
    std::string text;
    std::optional<std::int32_t> expected_pid;
    bool extra = false;
};
constexpr auto record_fields(const Drifted*) {
    return std::tuple{field("txt", &Drifted::text), field("expected_pid", &Drifted::expected_pid),
                      field("extra", &Drifted::extra)};
}
struct Retyped {
    bool text = false;
};
constexpr auto record_fields(const Retyped*) { return std::tuple{field("text", &Retyped::text)}; }

TEST(TypedRecords, TheComparisonNamesEachDrift) {
    const auto& spec = records::write_value();  // text, expected_pid
    EXPECT_EQ(record_mismatch<Drifted>(spec),
              "field 1 is `text`, the type's is `txt`; `expected_pid`: optional in one and not the other; "
              "`extra` is not in Req; ");
    EXPECT_EQ(record_mismatch<Retyped>(spec),
              "`text`: the type's member cannot hold a string; `expected_pid` has no member; ");
}

}  // namespace
}  // namespace tarnwick::api
