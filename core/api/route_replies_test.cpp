// The replies of the field, rewrite, capture, memory, statistics,
// preference, nudge and assistant routes as C++ types: each type is its
// route's reply record, what the daemon writes through it passes the
// daemon's own strict check and reads back as written, its bytes are the
// ones the daemon always wrote, and a reply with a misspelt key is one the
// daemon refuses to send.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/client_replies.h"
#include "core/api/nudge_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/preference_replies.h"
#include "core/api/routes.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;
namespace r = routes;

template <class T>
void fits_and_reads_back(const T& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    ASSERT_NE(route.reply().record, nullptr);
    EXPECT_EQ(record_mismatch<T>(*route.reply().record), "");
    const json written = record_to_json(v);
    auto fits = check_reply(route, written);
    EXPECT_TRUE(fits.has_value()) << fits.error().message();
    auto read = read_reply(route, written.dump());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(record_from_reply<T>(*read), v);
}

NudgeRowReply shown_nudge() {
    return {.body = "Your brief for today",
            .created_at = 1'700'000'000,
            .dedupe_key = "brief:2027-01-01",
            .kind = "morning_brief",
            .meta_json = R"({"page":"today"})",
            .nudge_id = "n1",
            .scheduled_for = 1'700'000'000,
            .seen_at = 1'700'000'060,
            .sent_at = 1'700'000'050,
            .status = "seen",
            .title = "Morning"};
}

TEST(TypedReplies, TheOkNudgePreferenceCaptureAndAssistantRepliesAreTheirRoutesRecords) {
    for (const Route* route : {&r::post_inline_write, &r::post_inline_type, &r::post_inline_type_burst,
                               &r::post_inline_select_range, &r::post_inline_paste_dictation,
                               &r::post_inline_paste_at_cursor, &r::post_inline_replace_after_mention,
                               &r::post_inline_target_release, &r::post_nudges_dismiss, &r::post_mcp_register,
                               &r::post_preferences_builtin_checkins, &r::post_preferences_capture_window,
                               &r::post_inline_rewrite_record, &r::post_stats_record,
                               &r::post_inline_rewrite_template_feedback, &r::post_e2e_desktop_scene})
        fits_and_reads_back(OkReply{}, *route);

    for (const Route* route : {&r::get_nudges, &r::get_nudges_ready_unseen}) {
        fits_and_reads_back(NudgesReply{{shown_nudge(), NudgeRowReply{.kind = "check_in", .status = "pending"}}},
                              *route);
        fits_and_reads_back(NudgesReply{}, *route);
    }
    fits_and_reads_back(NudgeInsertedReply{.nudge_id = "5d0c"}, r::post_nudges_insert);
    fits_and_reads_back(NudgeClaimedReply{.claimed = false}, r::post_nudges_mark_seen);
    fits_and_reads_back(NudgeHistoryReply{.coverage = "Tarnwick's own messages.",
                                            .messages = {{.delivered_at = 100,
                                                          .fidelity = "rendered",
                                                          .kind = "check_in",
                                                          .nudge_id = "n2",
                                                          .role = "assistant",
                                                          .source_snapshot_ids = {"s1", 7},
                                                          .text = "rendered words",
                                                          .thread_id = "nudge-n2",
                                                          .title = "Check"}}},
                          r::get_nudges_history);

    fits_and_reads_back(OnboardingActiveReply{true}, r::post_preferences_onboarding_active);
    fits_and_reads_back(
        BuiltinCheckinsReply{.evening = {.default_prompt = "Wrap up.", .prompt = "", .time = "17:30"},
                             .morning = {.default_prompt = "Brief me.", .enabled = true, .prompt = "Short.", .time = "08:00"}},
        r::get_preferences_builtin_checkins);
    fits_and_reads_back(CaptureWindowReply{.weekday = {.end = "18:00", .mode = "custom", .start = "09:00"},
                                             .weekend = {.end = "17:00", .mode = "never", .start = "09:00"}},
                          r::get_preferences_capture_window);
    fits_and_reads_back(BlacklistSetReply{.already_built_in = {{"app", "1Password"}},
                                            .rules = {{"app", "Signal"}, {"site", "bank.example"}}},
                          r::post_capture_blacklist);
    fits_and_reads_back(BlacklistForgetReply{.events = 3, .hours = 1, .snapshots = 12, .time_ledger = 2},
                          r::post_capture_blacklist_forget);
    fits_and_reads_back(InstalledAppsReply{{"Firefox", "gedit"}}, r::get_capture_installed_apps);

    fits_and_reads_back(McpRegistrationReply{.enabled = true}, r::post_mcp_registration);
    fits_and_reads_back(McpClientsReply{.clients = {{.display = "Claude Desktop", .id = "claude", .registered = true},
                                                      {.display = "Cursor", .id = "cursor"}},
                                          .enabled = true},
                          r::get_mcp_clients);
    fits_and_reads_back(McpClientsSeenReply{{{.active = true, .first_seen = 10, .last_seen = 20, .name = "Zed",
                                                .sessions = 2, .version = "0.9"},
                                               {.first_seen = 5, .last_seen = 6, .name = "cli", .sessions = 1}}},
                          r::get_mcp_clients_seen);
    fits_and_reads_back(McpActivityReply{.client = "Zed", .kind = "search", .last_ms = 1'700'000'000'123},
                          r::get_mcp_activity);
    fits_and_reads_back(McpActivityReply{}, r::get_mcp_activity);
}

// What the daemon writes through the types, as it always wrote it: an
// absent value is null, never a key left out.
TEST(TypedReplies, TheOkNudgePreferenceCaptureAndAssistantBytesAreTheOnesTheDaemonAlwaysWrote) {
    const std::tuple<json, const char*> bytes[] = {
        {ok_json(), R"({"ok":true})"},
        {record_to_json(NudgesReply{{shown_nudge()}}),
         R"({"nudges":[{"body":"Your brief for today","created_at":1700000000,"dedupe_key":"brief:2027-01-01",)"
         R"("deep_link":null,"dismissed_at":null,"kind":"morning_brief","meta_json":"{\"page\":\"today\"}",)"
         R"("nudge_id":"n1","scheduled_for":1700000000,"seen_at":1700000060,"sent_at":1700000050,"status":"seen",)"
         R"("title":"Morning"}]})"},
        {record_to_json(NudgeClaimedReply{.claimed = false}), R"({"claimed":false,"ok":true})"},
        {record_to_json(NudgeInsertedReply{.nudge_id = "5d0c"}), R"({"nudge_id":"5d0c","ok":true})"},
        {record_to_json(BuiltinCheckinsReply{}),
         R"({"evening":{"default_prompt":"","enabled":false,"prompt":"","time":""},)"
         R"("morning":{"default_prompt":"","enabled":false,"prompt":"","time":""}})"},
        {record_to_json(BlacklistSetReply{.rules = {{"app", "Signal"}}}),
         R"({"already_built_in":[],"rules":[{"kind":"app","pattern":"Signal"}]})"},
        {record_to_json(McpClientsSeenReply{{{.name = "cli", .sessions = 1}}}),
         R"({"clients":[{"active":false,"first_seen":0,"last_seen":0,"name":"cli","sessions":1,"version":null}]})"},
        {record_to_json(McpActivityReply{}), R"({"client":null,"kind":null,"last_ms":null})"},
        {record_to_json(OnboardingActiveReply{false}), R"({"active":false})"},
    };
    for (const auto& [written, want] : bytes) EXPECT_EQ(written.dump(), want);
}

TEST(TypedReplies, AMisspeltKeyInAnOkNudgePreferenceCaptureOrAssistantReplyIsRefused) {
    const std::tuple<const Route&, const char*> misspelt[] = {
        {r::post_inline_write, R"({"okay":true})"},
        {r::post_nudges_mark_seen, R"({"claimd":true,"ok":true})"},
        {r::post_nudges_insert, R"({"nudgeId":"x","ok":true})"},
        {r::get_nudges_history, R"({"coverage":"","message":[]})"},
        {r::post_preferences_onboarding_active, R"({"activ":true})"},
        {r::get_preferences_capture_window,
         R"({"weekday":{"end":"","mode":"","start":""},"weekends":{"end":"","mode":"","start":""}})"},
        {r::post_capture_blacklist_forget, R"({"events":0,"hours":0,"snapshot":0,"time_ledger":0})"},
        {r::get_capture_installed_apps, R"({"app":[]})"},
        {r::post_mcp_registration, R"({"enable":true,"ok":true})"},
        {r::get_mcp_activity, R"({"client":null,"kind":null,"last":null})"},
    };
    for (const auto& [route, body] : misspelt) {
        SCOPED_TRACE(body);
        auto sent = check_reply(route, json::parse(body));
        ASSERT_FALSE(sent.has_value());
        EXPECT_NE(sent.error().message().find("unknown field"), std::string::npos) << sent.error().message();
    }
    // A nested record with a misspelt key is refused too.
    auto nested = check_reply(r::get_mcp_clients, json::parse(R"({"clients":[{"display":"","id":"","registred":true}],"enabled":true})"));
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().message().find("registred"), std::string::npos) << nested.error().message();
}

// The claim read by the nudge delivery: only a plain "no" stops it, so an
// odd reply shows the nudge rather than losing it.
TEST(TypedReplies, ANudgeClaimReadsAsClaimedUnlessTheReplySaysNo) {
    const std::tuple<const char*, bool> read[] = {
        {R"({"claimed":false,"ok":true})", false}, {R"({"claimed":true,"ok":true})", true},
        {R"({"claimed":"no"})", true},             {R"({"ok":true})", true},
        {R"([false])", true},                      {R"(null)", true},
    };
    for (const auto& [body, claimed] : read)
        EXPECT_EQ(record_from_reply<NudgeClaimedReply>(json::parse(body)).claimed, claimed) << body;
}

}  // namespace
}  // namespace tarnwick::api
