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
#include "core/api/e2e_replies.h"
#include "core/api/inline_replies.h"
#include "core/api/nudge_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/preference_replies.h"
#include "core/api/rewrite_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/stats_replies.h"
#include "core/api/typed_record.h"
#include "core/api/wiki_replies.h"

namespace tarnwick::api {
namespace {

using nlohmann::json;
namespace r = routes;

template <class T>
void fits_and_reads_back(const T& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    ASSERT_NE(route.reply().record, nullptr);
    EXPECT_EQ(record_mismatch<T>(*route.reply().record), "");
    reply_test::writes_and_reads_back(v, route);
}

// A reply that is a list: its element type is the list's record.
template <class T>
void list_fits_and_reads_back(const std::vector<T>& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    ASSERT_EQ(route.reply().kind, wire::Kind::array);
    ASSERT_NE(route.reply().element, nullptr);
    ASSERT_NE(route.reply().element->record, nullptr);
    EXPECT_EQ(record_mismatch<T>(*route.reply().element->record), "");
    reply_test::list_reads_back(v, route);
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

WikiPageReply harbour_page() {
    return {.aliases = {"the harbour"},
            .body = "Plans for the new pier.",
            .first_seen = "2026-12-01 09:00",
            .last_seen = "2026-12-31 17:00",
            .links = {"ann"},
            .mention_count = 4,
            .slug = "harbour-plans",
            .snapshot_ids = {"s1", "s2"},
            .summary = "The pier project.",
            .title = "Harbour plans",
            .type = "project"};
}

WikiPageBriefReply harbour_brief() {
    return {.last_seen = "2026-12-31 17:00",
            .mention_count = 4,
            .slug = "harbour-plans",
            .summary = "The pier project.",
            .title = "Harbour plans",
            .type = "project"};
}

TEST(TypedReplies, TheWikiStatisticsAndRewriteMemoryRepliesAreTheirRoutesRecords) {
    list_fits_and_reads_back(std::vector<WikiPageReply>{harbour_page(), WikiPageReply{.slug = "ann"}}, r::get_wiki_search);
    list_fits_and_reads_back(std::vector<WikiPageBriefReply>{harbour_brief()}, r::get_wiki_list);
    list_fits_and_reads_back(std::vector<WikiPageBriefReply>{}, r::get_wiki_list);
    {
        // A page, or null for none.
        ASSERT_NE(r::get_wiki_page.reply().record, nullptr);
        EXPECT_TRUE(r::get_wiki_page.reply().nullable);
        EXPECT_EQ(record_mismatch<WikiPageReply>(*r::get_wiki_page.reply().record), "");
        EXPECT_TRUE(check_reply(r::get_wiki_page, record_to_json(harbour_page())).has_value());
        EXPECT_TRUE(check_reply(r::get_wiki_page, json(nullptr)).has_value());
    }
    fits_and_reads_back(WikiRelatedReply{.pages = {harbour_brief()}, .ready = true}, r::get_wiki_related);
    fits_and_reads_back(WikiRelatedReply{}, r::get_wiki_related);
    fits_and_reads_back(SeededWikiReply{.slugs = {"ann", "harbour-plans"}}, r::post_e2e_seed_wiki);

    fits_and_reads_back(StatsOverviewReply{.counts = {.apps = 3, .day_chronicles = 2, .domains = 5, .index_entries = 40,
                                                      .snapshots = 120, .working_memory = 8},
                                           .identity_ready = true},
                        r::get_stats_overview);
    list_fits_and_reads_back(std::vector<StatsEntityReply>{{.count = 4, .entity = "Harbour plans",
                                                             .last_seen = "2026-12-31 17:00", .last_seen_ts = 1'798'736'400,
                                                             .summary = "The pier project.", .type = "project"}},
                             r::get_stats_entities);
    fits_and_reads_back(StatsUsageReply{.active_days = {"2026-12-30", "2026-12-31"},
                                        .chats = 2,
                                        .day_counts = {{.chats = 2, .d = "2026-12-31", .edits = 1, .mcp_calls = 0, .n = 6,
                                                        .rewrites = 3, .voice_notes = 0}},
                                        .edits = 1,
                                        .peak_hour = 9,
                                        .rewrites = 3},
                        r::get_stats_usage);
    fits_and_reads_back(StatsUsageReply{}, r::get_stats_usage);
    fits_and_reads_back(PlaceStatsReply{.accounting_basis = "recorded_foreground_intervals",
                                        .apps = {{.count = 2, .last_seen_ts = 7200, .minutes = 90, .name = "gedit",
                                                  .seconds = 5400.5}},
                                        .domains = {{.count = 1, .last_seen_ts = 3600, .minutes = 1, .name = "plans.example"}},
                                        .since_ts = 0,
                                        .total_minutes = 91,
                                        .total_seconds = 5460.5,
                                        .until_ts = 86'400},
                        r::get_stats_places);
    fits_and_reads_back(DayFocusReply{.active_hours = std::vector<std::int64_t>(24, 0),
                                      .app_hours = {{.hours = std::vector<std::int64_t>(24, 1), .name = "gedit"}},
                                      .distinct_apps = 1,
                                      .end_ts = 86'400,
                                      .first_snapshot_ts = 3600,
                                      .range = "today",
                                      .snapshot_count = 3,
                                      .top_apps = {{.count = 3, .minutes = 24, .name = "gedit"}},
                                      .total_minutes = 24},
                        r::get_stats_focus);

    fits_and_reads_back(LengthStatsReply{.n = 30, .p25 = 40, .p50 = 80, .p75 = 160}, r::get_inline_rewrite_length_stats);
    fits_and_reads_back(LengthStatsReply{.n = 2}, r::get_inline_rewrite_length_stats);
    list_fits_and_reads_back(std::vector<SendPairReply>{{.app = "Slack", .created_at = 10, .domain = "", .instruction = "warmer",
                                                          .output = "Thanks!", .output_id = 3, .send_grade = "edit",
                                                          .sent_at = 20, .sent_similarity = 0.75, .sent_text = "Thanks :)"}},
                             r::get_inline_rewrite_send_pairs);
    const std::vector<OutputExampleReply> examples{{.app = "Thunderbird", .created_at = 9, .domain = "", .drafted = "hi",
                                                    .instruction = "formal", .output = "Dear Ann,", .score = 0.5,
                                                    .sent_diff = "", .sent_grade = "kept", .via = "kept"}};
    list_fits_and_reads_back(examples, r::post_inline_rewrite_similar_outputs);
    list_fits_and_reads_back(examples, r::post_inline_rewrite_kept_outputs);
    fits_and_reads_back(RecipientDossiersReply{.block = "Ann works on the pier.",
                                               .dossiers = {{.aliases = {"ann@example.org"},
                                                             .facts = {{.as_of = "2026-12", .text = "Leads the pier."}, {.text = "Likes brevity."}},
                                                             .last_sends = {{.app = "Mail", .at = 5, .grade = "kept", .text = "Hi Ann"}},
                                                             .matched_by = "email",
                                                             .matched_query = "ann@example.org",
                                                             .name = "Ann",
                                                             .open_loops = {"Send the drawings"},
                                                             .page_type = "person",
                                                             .slug = "ann",
                                                             .summary = "The pier lead."}},
                                               .resolved = {{.matched_by = "email", .query = "ann@example.org", .slug = "ann"}}},
                        r::post_inline_rewrite_recipient_dossier);
    fits_and_reads_back(RecipientDossiersReply{}, r::post_inline_rewrite_recipient_dossier);
    fits_and_reads_back(OutputRecordedReply{.output_created_at = 1'700'000'000, .output_id = 12},
                        r::post_inline_rewrite_record_output);
    fits_and_reads_back(OutputRecordedReply{.output_created_at = 1'700'000'000}, r::post_inline_rewrite_record_output);
    fits_and_reads_back(InlineExamplesReply{{{.created_at = 1, .example_id = 2, .label = "", .surface = "slack",
                                              .text = "hey, on it"}}},
                        r::get_inline_examples);
    fits_and_reads_back(ExamplesSavedReply{.active_on_surface = 2, .count = 1, .max_per_surface = 12,
                                           .saved = std::vector<SavedExampleReply>{{.chars = 10, .example_id = 4,
                                                                                    .head = "hey, on it", .label = ""}},
                                           .surface = "slack"},
                        r::post_inline_examples);
    fits_and_reads_back(ExamplesSavedReply{.forgotten = 3, .surface = "slack"}, r::post_inline_examples);
    fits_and_reads_back(ExamplesSavedReply{.forgotten = 1}, r::post_inline_examples);
    fits_and_reads_back(FeedbackForgottenReply{.deleted = 2}, r::post_e2e_forget_template_feedback);
}

TEST(TypedReplies, TheWikiStatisticsAndRewriteMemoryBytesAreTheOnesTheDaemonAlwaysWrote) {
    const std::tuple<json, const char*> bytes[] = {
        {record_to_json(harbour_brief()),
         R"({"last_seen":"2026-12-31 17:00","mention_count":4,"slug":"harbour-plans","summary":"The pier project.",)"
         R"("title":"Harbour plans","type":"project"})"},
        {record_to_json(LengthStatsReply{}), R"({"n":0})"},
        {record_to_json(LengthStatsReply{.n = 9, .p25 = 1, .p50 = 2, .p75 = 3}), R"({"n":9,"p25":1,"p50":2,"p75":3})"},
        {record_to_json(RecipientDossiersReply{}), R"({"block":null,"dossiers":[],"resolved":[]})"},
        {record_to_json(OutputRecordedReply{.output_created_at = 5}), R"({"ok":true,"output_created_at":5,"output_id":null})"},
        {record_to_json(ExamplesSavedReply{.forgotten = 1}), R"({"forgotten":1,"ok":true,"surface":null})"},
        {record_to_json(ExamplesSavedReply{.active_on_surface = 1, .count = 1, .max_per_surface = 12,
                                           .saved = std::vector<SavedExampleReply>{{.chars = 2, .example_id = 7, .head = "ok"}},
                                           .surface = "all surfaces"}),
         R"({"active_on_surface":1,"count":1,"max_per_surface":12,"ok":true,)"
         R"("saved":[{"chars":2,"example_id":7,"head":"ok","label":""}],"surface":"all surfaces"})"},
        {record_to_json(PlaceStatsReply{.accounting_basis = "recorded_foreground_intervals", .total_seconds = 0.0}),
         R"({"accounting_basis":"recorded_foreground_intervals","apps":[],"domains":[],"since_ts":0,)"
         R"("total_minutes":0,"total_seconds":0.0,"until_ts":0})"},
        {record_to_json(StatsUsageReply{}),
         R"({"active_days":[],"chats":0,"day_counts":[],"edits":0,"mcp_calls":0,"peak_hour":null,"rewrites":0,"voice_notes":0})"},
        {records_to_json(std::vector<OutputExampleReply>{{.created_at = 1, .score = 0.25, .via = "ring"}}),
         R"([{"app":"","created_at":1,"domain":"","drafted":"","instruction":"","output":"","score":0.25,)"
         R"("sent_diff":"","sent_grade":"","via":"ring"}])"},
    };
    for (const auto& [written, want] : bytes) EXPECT_EQ(written.dump(), want);
}

TEST(TypedReplies, AMisspeltKeyInAWikiStatisticsOrRewriteMemoryReplyIsRefused) {
    const std::tuple<const Route&, const char*> misspelt[] = {
        {r::get_wiki_list, R"([{"last_seen":"","mention_count":0,"slug":"","summary":"","title":"","kind":""}])"},
        {r::get_wiki_related, R"({"page":[],"ready":false})"},
        {r::post_e2e_seed_wiki, R"({"ok":true,"slug":[]})"},
        {r::get_stats_overview,
         R"({"counts":{"apps":0,"day_chronicles":0,"domains":0,"index_entries":0,"snapshot":0,"working_memory":0},"identity_ready":true})"},
        {r::get_stats_entities, R"([{"count":0,"entity":"","last_seen":"","last_seen_at":0,"summary":"","type":""}])"},
        {r::get_inline_rewrite_length_stats, R"({"n":3,"p90":7})"},
        {r::post_inline_rewrite_kept_outputs,
         R"([{"app":"","created_at":0,"domain":"","drafted":"","instruction":"","output":"","score":null,"sent_diff":"","sent_grade":"","how":"kept"}])"},
        {r::post_inline_rewrite_recipient_dossier, R"({"block":null,"dossier":[],"resolved":[]})"},
        {r::post_inline_rewrite_record_output, R"({"ok":true,"output_created":1,"output_id":null})"},
        {r::post_inline_examples, R"({"ok":true,"forgoten":1,"surface":null})"},
        {r::post_e2e_forget_template_feedback, R"({"removed":1,"ok":true})"},
    };
    for (const auto& [route, body] : misspelt) {
        SCOPED_TRACE(body);
        auto sent = check_reply(route, json::parse(body));
        ASSERT_FALSE(sent.has_value());
        EXPECT_NE(sent.error().message().find("unknown field"), std::string::npos) << sent.error().message();
    }
}

// The length hint the rewrite prefetches: the quartiles only when all three
// are whole non-negative numbers; the count whenever it is one.
TEST(TypedReplies, TheLengthStatsReadKeepsTheQuartilesOnlyWhenTheyAreCounts) {
    const std::tuple<const char*, LengthStatsReply> read[] = {
        {R"({"n":30,"p25":40,"p50":80,"p75":160})", {.n = 30, .p25 = 40, .p50 = 80, .p75 = 160}},
        {R"({"n":2})", {.n = 2}},
        {R"({"n":-2,"p25":-1,"p50":3.5,"p75":"9"})", {}},
        {R"({"p25":1,"p50":2,"p75":3})", {.p25 = 1, .p50 = 2, .p75 = 3}},
        {R"([])", {}},
    };
    for (const auto& [body, want] : read) EXPECT_EQ(record_from_reply<LengthStatsReply>(json::parse(body)), want) << body;
}

WikiGraphReply small_map() {
    return {.edges = {{.mutual = true, .source = "ann", .target = "harbour-plans"}},
            .generated_at = 1'700'000'000,
            .nodes = {{.first_seen = 1, .last_seen = 2, .mention_count = 4, .pos = std::vector<std::optional<double>>{0.5, std::nullopt, -0.25},
                       .slug = "ann", .summary = "The pier lead.", .title = "Ann", .type = "person"},
                      {.slug = "harbour-plans", .title = "Harbour plans", .type = "project"}},
            .semantic = {.embedded = 2, .ready = true},
            .sim_edges = {{.a = 0, .b = 1, .similarity = 0.5, .mutual = true}, {.a = 0, .b = 1}}};
}

// The memory map and its question are the two replies with lists in their
// positional form ([first node, second node, similarity, mutual] and
// [slug, score]); the test routes' replies are records.
TEST(TypedReplies, TheMemoryMapItsQuestionAndTheTestRoutesRepliesAreTheirRoutesRecords) {
    fits_and_reads_back(small_map(), r::get_wiki_graph);
    fits_and_reads_back(WikiGraphReply{.semantic = {.off_reason = "the model could not be loaded"}}, r::get_wiki_graph);
    fits_and_reads_back(WikiGraphHitsReply{.hits = {{"ann", 0.75}, {"harbour-plans", std::nullopt}}, .ready = true},
                        r::get_wiki_graph_query);
    fits_and_reads_back(WikiGraphHitsReply{}, r::get_wiki_graph_query);
    fits_and_reads_back(E2eSnapshotsReply{.snapshots = {{.app = "gedit", .body = "Dear Ann", .captured_at = 5,
                                                         .content = "Dear Ann", .last_seen_at = 6, .url = "",
                                                         .window_title = "notes.txt"}}},
                        r::post_e2e_snapshots);
    fits_and_reads_back(FlushedSendsReply{.hunks = {{.added = "Cheers", .hunk_key = "k1", .pairs = 3, .removed = "Best"}},
                                          .learned = {"Sign off with Cheers"},
                                          .pairs_mined = 3,
                                          .pairs_recorded = 1,
                                          .ring = {{.app = "Slack", .content_chars = 5, .content_head = "hello", .field = "Message",
                                                    .first_ts = 1, .last_ts = 2, .snapshot = "0a1b2c3d", .title = "general"}},
                                          .send_pairs = {{.app = "Slack", .created_at = 1, .domain = "", .output = "hello",
                                                          .output_id = 2, .sent_similarity = 0.9, .sent_text = "hello!",
                                                          .tainted = false}},
                                          .sends_detected = 1},
                        r::post_e2e_flush_sends);
    fits_and_reads_back(FlushedSendsReply{}, r::post_e2e_flush_sends);
}

TEST(TypedReplies, TheMemoryMapWritesItsPositionalListsAsTheDaemonAlwaysDid) {
    EXPECT_EQ(record_to_json(small_map()).dump(),
              R"({"edges":[{"mutual":true,"source":"ann","target":"harbour-plans"}],"generated_at":1700000000,)"
              R"("nodes":[{"first_seen":1,"last_seen":2,"mention_count":4,"pos":[0.5,null,-0.25],"slug":"ann",)"
              R"("summary":"The pier lead.","title":"Ann","type":"person"},)"
              R"({"first_seen":0,"last_seen":0,"mention_count":0,"slug":"harbour-plans","summary":"",)"
              R"("title":"Harbour plans","type":"project"}],)"
              R"("semantic":{"embedded":2,"off_reason":null,"ready":true},)"
              R"("sim_edges":[[0,1,0.5,true],[0,1,null,false]]})");
    EXPECT_EQ(record_to_json(WikiGraphHitsReply{.hits = {{"ann", 0.75}, {"x", std::nullopt}}, .ready = true}).dump(),
              R"({"hits":[["ann",0.75],["x",null]],"ready":true})");
    // A positional list read back keeps what fits and defaults the rest.
    const std::tuple<const char*, WikiGraphHitReply> hits[] = {
        {R"(["ann",0.5])", {"ann", 0.5}},
        {R"(["ann"])", {"ann", std::nullopt}},
        {R"([7,"x"])", {}},
        {R"({"slug":"ann","score":0.5})", {"ann", 0.5}},
    };
    for (const auto& [body, want] : hits) EXPECT_EQ(record_from_reply<WikiGraphHitReply>(json::parse(body)), want) << body;
    // A list with an element the record does not hold is refused.
    for (const char* body : {R"({"hits":[["ann",0.5,true]],"ready":true})", R"({"hits":[["ann","high"]],"ready":true})",
                             R"({"hits":[],"redy":true})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(check_reply(r::get_wiki_graph_query, json::parse(body)).has_value());
    }
    const std::tuple<const Route&, const char*> misspelt[] = {
        {r::post_e2e_snapshots, R"({"ok":true,"snapshot":[]})"},
        {r::post_e2e_flush_sends,
         R"({"hunks":[],"learned":[],"ok":true,"pairs_mined":0,"pairs_recorded":0,"ring":[],"send_pairs":[],"sends_found":0})"},
        {r::get_wiki_graph,
         R"({"edges":[],"generated_at":0,"nodes":[],"semantic":{"embeded":0,"off_reason":null,"ready":false},"sim_edges":[]})"},
    };
    for (const auto& [route, body] : misspelt) {
        SCOPED_TRACE(body);
        auto sent = check_reply(route, json::parse(body));
        ASSERT_FALSE(sent.has_value());
        EXPECT_NE(sent.error().message().find("unknown field"), std::string::npos) << sent.error().message();
    }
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

namespace tarnwick::api {
namespace {

using nlohmann::json;
namespace r = routes;

FocusRichReply described_field() {
    return {.app = "notes",
            .aria_label = "Draft",
            .axidentifier = "draft",
            .field_label = "",
            .is_editor = true,
            .local_context = "",
            .pid = 500,
            .role = "TextField",
            .selected_text = "",
            .selection_length = std::optional<std::uint64_t>(0),
            .selection_offset = std::optional<std::uint64_t>(),
            .value = "Dear Ann"};
}

// The focused field's description and the capture's rules in force: their
// routes' records, written as the daemon always wrote them.
TEST(TypedReplies, TheFieldDescriptionAndTheRulesInForceAreTheirRoutesRecords) {
    fits_and_reads_back(described_field(), r::post_inline_focus_rich);
    // The role alone: the description's keys are left out.
    const FocusRichReply role_only{.app = "", .pid = 7, .role = "Pane"};
    fits_and_reads_back(role_only, r::post_inline_focus_rich);
    fits_and_reads_back(BlacklistReply{.builtin = {{"app", "KeePassXC"}, {"url_contains", "/login"}},
                                       .managed = {{"domain", "corp.example"}},
                                       .rules = {{"app", "Signal"}}},
                        r::get_capture_blacklist);
    fits_and_reads_back(BlacklistReply{}, r::get_capture_blacklist);

    FocusRichReply selected = described_field();
    selected.selected_text = "Ann";
    selected.selection_length = std::optional<std::uint64_t>();
    const std::tuple<json, const char*> bytes[] = {
        {record_to_json(role_only), R"({"app":"","is_editor":false,"pid":7,"role":"Pane"})"},
        {record_to_json(selected),
         R"({"app":"notes","aria_label":"Draft","axidentifier":"draft","field_label":"","is_editor":true,)"
         R"("local_context":"","pid":500,"role":"TextField","selected_text":"Ann","selection_length":null,)"
         R"("selection_offset":null,"value":"Dear Ann"})"},
        {record_to_json(BlacklistReply{.rules = {{"app", "Signal"}}}),
         R"({"builtin":[],"managed":[],"rules":[{"kind":"app","pattern":"Signal"}]})"},
    };
    for (const auto& [written, want] : bytes) EXPECT_EQ(written.dump(), want);

    for (const char* body : {R"({"app":"","is_editor":false,"pid":7,"role":"Pane","selected":""})",
                             R"({"builtin":[],"managed":[],"rule":[]})",
                             R"({"builtin":[],"managed":[],"rules":[{"kind":"app","patern":"x"}]})"}) {
        const Route& route = std::string_view(body).find("builtin") != std::string_view::npos ? r::get_capture_blacklist
                                                                                                : r::post_inline_focus_rich;
        EXPECT_FALSE(check_reply(route, json::parse(body)).has_value()) << body;
    }
}

// The user's rules as the readers of the list take them: the rules read,
// and whether the list held nothing else, or nothing when there is no list.
TEST(TypedReplies, TheUserRulesAreReadWithWhetherTheListWasWhole) {
    struct Case {
        const char* reply;
        std::optional<std::vector<BlacklistRule>> rules;  // none: no list to read
        bool whole;
    };
    const Case cases[] = {
        {R"({"builtin":[],"managed":[],"rules":[{"kind":"app","pattern":"Diary"},{"kind":"domain","pattern":"b.example"}]})",
         std::vector<BlacklistRule>{{"app", "Diary"}, {"domain", "b.example"}}, true},
        {R"({"rules":[]})", std::vector<BlacklistRule>{}, true},
        {R"({"rules":[{"kind":"app","pattern":"Diary"},{"kind":3,"pattern":"x"},"odd",{"kind":"app"}]})",
         std::vector<BlacklistRule>{{"app", "Diary"}}, false},
        {R"({"rules":"Diary"})", std::nullopt, true},
        {R"({"builtin":[{"kind":"app","pattern":"KeePassXC"}]})", std::nullopt, true},
        {R"([{"kind":"app","pattern":"Diary"}])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto read = read_user_rules(json::parse(c.reply));
        ASSERT_EQ(read.has_value(), c.rules.has_value());
        if (!read) continue;
        EXPECT_EQ(read->rules, *c.rules);
        EXPECT_EQ(read->whole, c.whole);
    }
}

}  // namespace
}  // namespace tarnwick::api
