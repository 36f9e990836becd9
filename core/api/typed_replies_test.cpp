// Replies as C++ types: each type is its route's reply record, what the
// daemon writes through it passes the daemon's own strict check, and the
// program reads back what was written; an odd reply reads as leniently as
// the readers always took it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/client_replies.h"
#include "core/api/inline_replies.h"
#include "core/api/loop_replies.h"
#include "core/api/preference_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;

const wire::RecordSpec& reply_spec(const Route& route) { return *route.reply().record; }

template <class T>
void matches_and_reads_back(const T& v, const Route& route) {
    EXPECT_EQ(record_mismatch<T>(reply_spec(route)), "") << route.path;
    reply_test::writes_and_reads_back(v, route);
}

// A reply record as text: each field's name, the kind of its values (a
// list's or a map's element too) and how its key may be absent.
std::string reply_text(const wire::Type& t) {
    std::string out = t.record->name + ":";
    for (const auto& f : t.record->fields) {
        static const char* const kPresence[] = {"required", "optional", "defaulted", "optional_defaulted"};
        out += " " + f.name + " (" + wire::expected_text(f.type) +
               (f.type.element ? " of " + wire::expected_text(*f.type.element) : std::string()) + ", " +
               kPresence[static_cast<int>(f.presence)] + ")";
    }
    return out;
}

// The reply records made from their types' field lists (record_spec_of)
// keep these wire forms.
TEST(TypedReplies, TheRepliesMadeFromTheirTypesKeepTheirWireForms) {
    const std::pair<const wire::Type&, const char*> cases[] = {
        {replies::client_hello(), "Reply: new (a boolean, required) ok (a boolean, required)"},
        {replies::mcp_registration(), "Reply: enabled (a boolean, required) ok (a boolean, required)"},
        {replies::mcp_activity(),
         "Reply: client (a string, optional) kind (a string, optional) last_ms (a whole number, optional)"},
        {replies::identity(), "Reply: identity (a string, required)"},
        {replies::ax_trusted(),
         "Reply: control (a boolean, required) trusted (a boolean, required) uptime_s (a whole number of 0 or more, "
         "required) working (a boolean, required)"},
        {replies::accessibility_permission(), "Reply: trusted (a boolean, required)"},
        {replies::frontmost_title(), "Reply: window_title (a string, optional)"},
        {replies::recording_started(), "Reply: started_at (a whole number, required)"},
        {replies::rule_created(), "Reply: ok (a boolean, required) rule_id (a string, required)"},
        {replies::nudge_inserted(), "Reply: nudge_id (a string, required) ok (a boolean, required)"},
        {replies::nudge_claimed(), "Reply: claimed (a boolean, required) ok (a boolean, required)"},
        {replies::onboarding_active(), "Reply: active (a boolean, required)"},
        {replies::capture_pause(),
         "CapturePause: indefinite (a boolean, required) off_hours (a boolean, required) paused (a boolean, required) "
         "paused_until (a whole number, optional)"},
        {replies::blacklist_forget(),
         "Reply: events (a whole number of 0 or more, required) hours (a whole number of 0 or more, required) "
         "snapshots (a whole number of 0 or more, required) time_ledger (a whole number of 0 or more, required)"},
        {replies::seeded_wiki(), "Reply: ok (a boolean, required) slugs (a list of a string, required)"},
        {replies::system_prompts(), "SystemPrompts: prompts (an object of a string, required)"},
        {replies::work_patterns(),
         "WorkPatterns: analysis_done (a boolean, required) analysis_running (a boolean, required) analysis_seen (a "
         "boolean, required) days_elapsed (a whole number, required) days_remaining (a whole number, required) gate_ts "
         "(a whole number, required)"},
        {replies::foreground(),
         "Foreground: app (a string, required) content (a string, required) url (a string, required) window_title (a "
         "string, required)"},
        {replies::feedback_status(),
         "Reply: available (a boolean, required) enabled (a boolean, required) queued (a whole number of 0 or more, "
         "required)"},
        {replies::output_recorded(),
         "Reply: ok (a boolean, required) output_created_at (a whole number, required) output_id (a whole number, "
         "optional)"},
        {replies::feedback_forgotten(), "Reply: deleted (a whole number, required) ok (a boolean, required)"},
        {replies::mcp_clients(), "Reply: clients (a list of record McpClientStatus, required) enabled (a boolean, required)"},
        {replies::mcp_clients_seen(), "Reply: clients (a list of record SeenClient, required)"},
    };
    for (const auto& [type, text] : cases) {
        ASSERT_TRUE(type.record) << text;
        EXPECT_EQ(reply_text(type), text);
    }
    // The records nested in them.
    EXPECT_EQ(reply_text(*replies::mcp_clients().record->fields[0].type.element),
              "McpClientStatus: display (a string, required) id (a string, required) registered (a boolean, required)");
    EXPECT_EQ(reply_text(*replies::mcp_clients_seen().record->fields[0].type.element),
              "SeenClient: active (a boolean, required) first_seen (a whole number, required) last_seen (a whole number, "
              "required) name (a string, required) sessions (a whole number of 0 or more, required) version (a string, "
              "optional)");
}

TEST(TypedReplies, EachTypeIsItsRoutesReplyRecordAndComesBackAsWritten) {
    matches_and_reads_back(DeliverReply{.fallback_reason = "range_unverified",
                                       .field_after = "Dear Ann, many thanks.",
                                       .method = "range_paste",
                                       .ok = true,
                                       .readback_ms = 41},
                          routes::post_inline_deliver);
    matches_and_reads_back(DeliverReply{.method = "not_attempted"}, routes::post_inline_deliver);
    for (const Route* r : {&routes::get_capture_status, &routes::post_capture_pause, &routes::post_capture_resume}) {
        matches_and_reads_back(CapturePauseState{.paused = true, .paused_until = 1'900'000'000}, *r);
        matches_and_reads_back(CapturePauseState{.indefinite = true, .off_hours = true, .paused = true}, *r);
        matches_and_reads_back(CapturePauseState{}, *r);
    }
    matches_and_reads_back(LoopUpdateReply{.conflict = "merged", .id = "todo:4", .ok = true, .revision = 7},
                          routes::post_loops_update);
    matches_and_reads_back(LoopUpdateReply{.id = "loop-1"}, routes::post_loops_update);
    matches_and_reads_back(IdentityReply{"# Ann\nWorks on the harbour plans."}, routes::get_identity);
    matches_and_reads_back(AccessibilityPermissionReply{true}, routes::post_request_accessibility_permission);
    matches_and_reads_back(AxTrustedReply{.control = true, .trusted = true, .uptime_s = 3600, .working = true},
                          routes::get_ax_trusted);
    matches_and_reads_back(AxTrustedReply{.working = false}, routes::get_ax_trusted);
    matches_and_reads_back(TargetFrameReply{.alive = true,
                                           .caret_rect = RectReply{.h = 18, .w = 2, .x = 410.5, .y = 300},
                                           .elem_rect = RectReply{.h = 200, .w = 640, .x = 400, .y = 280},
                                           .visible = true},
                          routes::post_inline_target_frame);
    matches_and_reads_back(TargetFrameReply{.alive = true, .elem_rect = RectReply{.h = 20, .w = 300}},
                          routes::post_inline_target_frame);
    matches_and_reads_back(TargetFrameReply{}, routes::post_inline_target_frame);
    matches_and_reads_back(ClientHelloReply{.is_new = true}, routes::post_mcp_client_hello);
    matches_and_reads_back(ClientHelloReply{}, routes::post_mcp_client_hello);
    matches_and_reads_back(FrontmostTitleReply{"Inbox - Mail"}, routes::get_capture_frontmost_title);
    matches_and_reads_back(FrontmostTitleReply{}, routes::get_capture_frontmost_title);
}

// The daemon's replies as they are on the wire: a reason is there only
// when the daemon wrote nothing itself, the text read back is null when
// there was none, and a pause with no end gives no time.
TEST(TypedReplies, TheDaemonsBodiesAreTheOnesItAlwaysWrote) {
    EXPECT_EQ(record_to_json(DeliverReply{.method = "not_attempted"}),
              (json{{"ok", true}, {"method", "not_attempted"}, {"field_after", nullptr}, {"readback_ms", 0}}));
    EXPECT_EQ(record_to_json(DeliverReply{.fallback_reason = "paste_unchanged", .method = "not_attempted"}),
              (json{{"ok", true},
                    {"method", "not_attempted"},
                    {"field_after", nullptr},
                    {"readback_ms", 0},
                    {"fallback_reason", "paste_unchanged"}}));
    EXPECT_EQ(record_to_json(CapturePauseState{.indefinite = true, .paused = true}),
              (json{{"paused", true}, {"indefinite", true}, {"paused_until", nullptr}, {"off_hours", false}}));
    EXPECT_EQ(record_to_json(LoopUpdateReply{.id = "loop-1", .ok = true, .revision = 3}),
              (json{{"ok", true}, {"id", "loop-1"}, {"revision", 3}, {"conflict", nullptr}}));
    EXPECT_EQ(record_to_json(FrontmostTitleReply{""}), (json{{"window_title", ""}}));
    EXPECT_EQ(record_to_json(ClientHelloReply{.is_new = true}), (json{{"ok", true}, {"new", true}}));
    EXPECT_EQ(record_to_json(AccessibilityPermissionReply{true}), (json{{"trusted", true}}));
    EXPECT_EQ(record_to_json(TargetFrameReply{}),
              (json{{"alive", false}, {"visible", false}, {"caret_rect", nullptr}, {"elem_rect", nullptr}}));
    EXPECT_EQ(record_to_json(TargetFrameReply{.alive = true, .elem_rect = RectReply{.h = 4, .w = 3, .x = 1}}),
              (json{{"alive", true},
                    {"visible", false},
                    {"caret_rect", nullptr},
                    {"elem_rect", {{"x", 1.0}, {"y", nullptr}, {"w", 3.0}, {"h", 4.0}}}}));
    EXPECT_EQ(record_to_json(AxTrustedReply{.control = true, .trusted = true, .uptime_s = 12, .working = true}),
              (json{{"trusted", true}, {"working", true}, {"control", true}, {"uptime_s", 12}}));
}

// Types a reply record does not fit: a misspelt key, a key left out that
// its record requires, a member that cannot hold the wire value.
struct MisspeltDeliverReply {
    std::optional<std::string> fallback_reason;
    std::optional<std::string> field_after;
    std::string methd;
    bool ok = true;
    std::uint64_t readback_ms = 0;
};
constexpr auto record_fields(const MisspeltDeliverReply*) {
    using R = MisspeltDeliverReply;
    return std::tuple{field_left_out_when_empty("fallback_reason", &R::fallback_reason),
                      field("field_after", &R::field_after), field("methd", &R::methd), field("ok", &R::ok),
                      field("readback_ms", &R::readback_ms)};
}

struct FieldAfterLeftOut {
    std::optional<std::string> fallback_reason;
    std::optional<std::string> field_after;
    std::string method;
    bool ok = true;
    std::uint64_t readback_ms = 0;
};
constexpr auto record_fields(const FieldAfterLeftOut*) {
    using R = FieldAfterLeftOut;
    return std::tuple{field_left_out_when_empty("fallback_reason", &R::fallback_reason),
                      field_left_out_when_empty("field_after", &R::field_after), field("method", &R::method),
                      field("ok", &R::ok), field("readback_ms", &R::readback_ms)};
}

struct PausedUntilAsText {
    bool indefinite = false;
    bool off_hours = false;
    bool paused = false;
    std::optional<std::string> paused_until;
};
constexpr auto record_fields(const PausedUntilAsText*) {
    using R = PausedUntilAsText;
    return std::tuple{field("indefinite", &R::indefinite), field("off_hours", &R::off_hours),
                      field("paused", &R::paused), field("paused_until", &R::paused_until)};
}

TEST(TypedReplies, ATypeThatDoesNotFitItsReplyRecordIsNamed) {
    EXPECT_EQ(record_mismatch<MisspeltDeliverReply>(reply_spec(routes::post_inline_deliver)),
              "field 3 is `method`, the type's is `methd`; ");
    EXPECT_EQ(record_mismatch<FieldAfterLeftOut>(reply_spec(routes::post_inline_deliver)),
              "`field_after`: left out when empty, which its RecordSpec does not let it be; ");
    EXPECT_EQ(record_mismatch<PausedUntilAsText>(reply_spec(routes::get_capture_status)),
              "`paused_until`: the type's member cannot hold a whole number; ");
    // And what such a type writes, the daemon refuses to send.
    auto sent = check_reply(routes::post_inline_deliver, record_to_json(MisspeltDeliverReply{.methd = "range_paste"}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(),
              "the reply of /inline/deliver does not fit its record: unknown field `methd`, not in record Reply");
}

// A received reply, however odd, gives each field it holds a value of and
// leaves the rest at the type's defaults.
TEST(TypedReplies, AnOddReplyKeepsWhatFitsAndDefaultsTheRest) {
    const std::tuple<const char*, DeliverReply> delivered[] = {
        {R"({"method":"ax_silent","readback_ms":42})", {.method = "ax_silent", .readback_ms = 42}},
        {R"({"method":"magic","readback_ms":-5})", {.method = "magic"}},
        {R"({"readback_ms":4.5})", {}},
        {R"({"method":7,"readback_ms":"9","fallback_reason":null,"field_after":"x"})", {.field_after = "x"}},
        {R"({"method":"not_attempted","fallback_reason":"field moved"})",
         {.fallback_reason = "field moved", .method = "not_attempted"}},
        {R"([1,2])", {}},
        {R"("range_paste")", {}},
    };
    for (const auto& [body, want] : delivered) {
        SCOPED_TRACE(body);
        EXPECT_EQ(record_from_reply<DeliverReply>(json::parse(body)), want);
    }
    const std::tuple<const char*, CapturePauseState> paused[] = {
        {R"({"paused":true,"paused_until":1900000000})", {.paused = true, .paused_until = 1'900'000'000}},
        {R"({"paused":"yes","paused_until":-3})", {.paused_until = -3}},
        // Past what a signed time holds: no time rather than a wrapped one.
        {R"({"paused":true,"paused_until":18446744073709551615})", {.paused = true}},
        {R"({"paused":true,"paused_until":12.5})", {.paused = true}},
    };
    for (const auto& [body, want] : paused) {
        SCOPED_TRACE(body);
        EXPECT_EQ(record_from_reply<CapturePauseState>(json::parse(body)), want);
    }
    const std::tuple<const char*, IdentityReply, AccessibilityPermissionReply, FrontmostTitleReply> small[] = {
        {R"({"identity":"Ann","trusted":true,"window_title":"Mail"})", {"Ann"}, {true}, {"Mail"}},
        {R"({"identity":7,"trusted":"yes","window_title":null})", {}, {}, {}},
        {R"({})", {}, {}, {}},
        {R"(null)", {}, {}, {}},
    };
    for (const auto& [body, identity, permission, title] : small) {
        SCOPED_TRACE(body);
        const json j = json::parse(body);
        EXPECT_EQ(record_from_reply<IdentityReply>(j), identity);
        EXPECT_EQ(record_from_reply<AccessibilityPermissionReply>(j), permission);
        EXPECT_EQ(record_from_reply<FrontmostTitleReply>(j), title);
    }
    // A reading that says nothing of its working counts as working.
    const std::tuple<const char*, AxTrustedReply> trusted[] = {
        {R"({"trusted":true})", {.trusted = true}},
        {R"({"trusted":true,"working":"no","uptime_s":-1,"control":1})", {.trusted = true}},
        {R"({"trusted":false,"working":false,"uptime_s":90,"control":true})",
         {.control = true, .uptime_s = 90, .working = false}},
    };
    for (const auto& [body, want] : trusted) {
        SCOPED_TRACE(body);
        EXPECT_EQ(record_from_reply<AxTrustedReply>(json::parse(body)), want);
    }
}

// A read of a mail being written: every key the daemon may give.
FocusedFieldReply composer_field() {
    return {.app = "Thunderbird",
            .aria_label = "Message body",
            .axidentifier = "body",
            .browser_class = false,
            .bundle_id = "thunderbird",
            .caret_above_body = true,
            .caret_rect = RectReply{.h = 18, .w = 1, .x = 410, .y = 300},
            .compose_header = std::vector<std::vector<std::string>>{{"To", "ann@example.org"}, {"Subject", "Plans"}},
            .context = "Re: Plans",
            .elem_rect = RectReply{.h = 200, .w = 640, .x = 400, .y = 280},
            .field_label = "Body",
            .frontmost_pid = 812,
            .keyboard_only = false,
            .lines_are_blocks = true,
            .local_context = "Dear Ann,",
            .pid = 812,
            .role = "TextArea",
            .selected_text = "thanks",
            .selection_length = 6,
            .selection_offset = 10,
            .target_id = 7,
            .url = "",
            .value = "Dear Ann, thanks a lot.",
            .window_title = "Write: Plans"};
}

TEST(TypedReplies, TheFieldReadsAreTheirRoutesReplyRecords) {
    matches_and_reads_back(FieldReadReply{{composer_field()}, 31, true, 4, "fresh"}, routes::post_inline_read);
    matches_and_reads_back(FieldReadReply{{FocusedFieldReply{.role = "TextField"}}, 0, false, 0, "skipped"},
                          routes::post_inline_read);
    matches_and_reads_back(FieldReadFastReply{{composer_field()}, false}, routes::post_inline_read_fast);
    matches_and_reads_back(FieldReadFastReply{}, routes::post_inline_read_fast);
    // The bare read as the daemon always wrote it: no selection is null,
    // what it has no value for is left out.
    EXPECT_EQ(record_to_json(FieldReadFastReply{{FocusedFieldReply{.app = "gedit", .pid = 4}}, true}),
              (json{{"app", "gedit"},          {"aria_label", ""},        {"axidentifier", ""},  {"browser_class", false},
                    {"caret_above_body", false}, {"context", ""},         {"field_label", ""},   {"frontmost_pid", 0},
                    {"keyboard_only", false},  {"local_context", ""},     {"pid", 4},            {"role", ""},
                    {"selected_text", ""},     {"selection_length", nullptr}, {"selection_offset", nullptr},
                    {"url", ""},               {"value", ""},             {"window_title", ""},  {"capture_excluded", true}}));
    // The full read's keys after the field's, in the record's order.
    const auto& fields = reply_spec(routes::post_inline_read).fields;
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[fields.size() - 4].name, "ax_ms");
    EXPECT_EQ(fields.back().name, "refine_state");
}

// The full read's type with one key misspelt.
struct MisspeltFieldRead : FocusedFieldReply {
    std::uint64_t ax_ms = 0;
    bool capture_excluded = false;
    std::uint64_t refine_ms = 0;
    std::string refine_stat;
};
constexpr auto record_fields(const MisspeltFieldRead*) {
    using R = MisspeltFieldRead;
    return std::tuple_cat(record_fields(static_cast<const FocusedFieldReply*>(nullptr)),
                          std::tuple{field("ax_ms", &R::ax_ms), field("capture_excluded", &R::capture_excluded),
                                     field("refine_ms", &R::refine_ms), field("refine_stat", &R::refine_stat)});
}

TEST(TypedReplies, AFieldReadThatDoesNotFitItsRecordIsNamedAndRefused) {
    EXPECT_EQ(record_mismatch<MisspeltFieldRead>(reply_spec(routes::post_inline_read)),
              "field 28 is `refine_state`, the type's is `refine_stat`; ");
    auto sent = check_reply(routes::post_inline_read, record_to_json(MisspeltFieldRead{{composer_field()}}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("unknown field `refine_stat`"), std::string::npos) << sent.error().message();
}

// The light focus probes, the webmail probes, the prompt recovery and the
// window in front: each type is its route's reply record, writes the bytes
// the daemon always wrote, and a reply with a misspelt key is one the daemon
// refuses to send.
TEST(TypedReplies, TheFocusAndWebmailProbesAndTheWindowInFrontAreTheirRoutesReplyRecords) {
    namespace r = routes;
    const FocusInfoReply dictated{.dictation_target_token = "9f2c", .password = false, .pid = 812, .role = "TextArea"};
    for (const Route* route : {&r::post_inline_focus, &r::post_inline_dictation_focus}) {
        matches_and_reads_back(dictated, *route);
        matches_and_reads_back(FocusInfoReply{.password = true, .pid = 3, .role = "PasswordText"}, *route);
    }
    matches_and_reads_back(RecoveredPromptReply{"make this warmer"}, r::post_inline_recover_prompt);
    matches_and_reads_back(GmailWokenReply{.ok = true, .outcome = "probed_empty"}, r::post_inline_wake_gmail);
    matches_and_reads_back(GmailQuoteExpandedReply{true, "Hi Ann,\n"}, r::post_inline_expand_gmail_quote);
    matches_and_reads_back(GmailQuoteExpandedReply{}, r::post_inline_expand_gmail_quote);
    matches_and_reads_back(ForegroundReply{"Firefox", "Harbour plans", "https://plans.example/", "Plans - Firefox"},
                          r::get_capture_foreground_info);
    matches_and_reads_back(ForegroundReply{}, r::get_capture_foreground_info);

    const std::tuple<json, const char*> bytes[] = {
        {record_to_json(dictated),
         R"({"app":"","dictation_target_token":"9f2c","frontmost_pid":0,"password":false,"pid":812,"role":"TextArea","subrole":""})"},
        {record_to_json(FocusInfoReply{.password = true, .pid = 3, .role = "TextField"}),
         R"({"app":"","dictation_target_token":null,"frontmost_pid":0,"password":true,"pid":3,"role":"TextField","subrole":""})"},
        {record_to_json(RecoveredPromptReply{"p"}), R"({"prompt":"p"})"},
        {record_to_json(GmailWokenReply{.ok = true, .outcome = "probed_empty"}), R"({"ok":true,"outcome":"probed_empty"})"},
        {record_to_json(GmailQuoteExpandedReply{}), R"({"expanded":false,"pre_expand_text":null})"},
        {record_to_json(ForegroundReply{}), R"({"app":"","content":"","url":"","window_title":""})"},
    };
    for (const auto& [written, want] : bytes) EXPECT_EQ(written.dump(), want);

    const std::tuple<const Route&, const char*> misspelt[] = {
        {r::post_inline_dictation_focus,
         R"({"app":"","dictation_token":null,"frontmost_pid":0,"password":false,"pid":1,"role":"","subrole":""})"},
        {r::post_inline_recover_prompt, R"({"promt":"p"})"},
        {r::post_inline_wake_gmail, R"({"ok":true,"outcom":"probed_empty"})"},
        {r::post_inline_expand_gmail_quote, R"({"expanded":true,"pre_expanded_text":"x"})"},
        {r::get_capture_foreground_info, R"({"app":"","content":"","url":"","windowtitle":""})"},
        {r::post_mcp_client_hello, R"({"ok":true,"is_new":true})"},
    };
    for (const auto& [route, body] : misspelt) {
        SCOPED_TRACE(body);
        auto sent = check_reply(route, json::parse(body));
        ASSERT_FALSE(sent.has_value());
        EXPECT_NE(sent.error().message().find("unknown field"), std::string::npos) << sent.error().message();
    }
}

// The switches as the daemon reports them: each GET writes the type and the
// program reads it back; a reply that does not say, or says it in another
// form, reads as on; a misspelt key is refused.
TEST(TypedReplies, TheSwitchesReadBackAsWrittenAndAReplyThatDoesNotSayReadsAsOn) {
    for (const Route* route : {&routes::get_preferences_nudges_enabled, &routes::get_preferences_meeting_briefs,
                               &routes::get_preferences_clipboard_capture}) {
        matches_and_reads_back(EnabledReply{true}, *route);
        matches_and_reads_back(EnabledReply{false}, *route);
        auto sent = check_reply(*route, json::parse(R"({"enabeld":false})"));
        ASSERT_FALSE(sent.has_value());
        EXPECT_NE(sent.error().message().find("unknown field `enabeld`"), std::string::npos) << sent.error().message();
    }
    EXPECT_EQ(record_to_json(EnabledReply{false}).dump(), R"({"enabled":false})");
    const std::tuple<const char*, bool> read[] = {
        {R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {R"({"enabled":"no"})", true},
        {R"({"enabeld":false})", true},  {R"({})", true},               {R"(null)", true},
    };
    for (const auto& [body, on] : read) EXPECT_EQ(record_from_reply<EnabledReply>(json::parse(body)).enabled, on) << body;
}

}  // namespace
}  // namespace tarnwick::api
