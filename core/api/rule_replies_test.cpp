// The replies of the user's own rules (style notes and their edits, a rule
// stated in the chat, check-in rules, time rules, the feature tour), of the
// workflows and their recording, of the work's facts and patterns, of the
// chat flush and of the diagnostics' system prompts as C++ types: each type
// is its route's reply record, what the daemon writes through it passes the
// daemon's own strict check and reads back as written, and a type with a
// misspelt key is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/api/chat_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/rule_replies.h"
#include "core/api/style_rule_replies.h"
#include "core/api/work_replies.h"
#include "core/api/workflow_replies.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
// Named apart: the unit tests of a module are compiled in one batch.
namespace rule_replies {
namespace {

using reply_test::mismatch_with;
using reply_test::writes_and_reads_back;

using nlohmann::json;

TEST(TypedRuleReplies, EachTypeIsItsRoutesReplyRecord) {
    const std::tuple<const Route*, std::function<std::string()>> table[] = {
        {&routes::get_style_notes, mismatch_with<StyleNotesReply>(routes::get_style_notes)},
        {&routes::get_personalization_style, mismatch_with<StyleRuleEditsReply>(routes::get_personalization_style)},
        {&routes::post_personalization_style, mismatch_with<StyleRuleEditsReply>(routes::post_personalization_style)},
        {&routes::post_personalization_style_delete,
         mismatch_with<StyleRuleEditsReply>(routes::post_personalization_style_delete)},
        {&routes::post_style_stated, mismatch_with<StatedRuleReply>(routes::post_style_stated)},
        {&routes::post_chat_flush, mismatch_with<ChatFlushedReply>(routes::post_chat_flush)},
        {&routes::get_rules, mismatch_with<RulesReply>(routes::get_rules)},
        {&routes::post_rules, mismatch_with<RuleCreatedReply>(routes::post_rules)},
        {&routes::post_feature_tour_arm, mismatch_with<FeatureTourArmedReply>(routes::post_feature_tour_arm)},
        {&routes::get_time_rules, mismatch_with<TimeRulesReply>(routes::get_time_rules)},
        {&routes::post_time_rules, mismatch_with<TimeRuleAddedReply>(routes::post_time_rules)},
        {&routes::get_feature_tour, mismatch_with<FeatureTourReply>(routes::get_feature_tour)},
        {&routes::get_work_facts, mismatch_with<WorkFactsReply>(routes::get_work_facts)},
        {&routes::get_work_patterns_status, mismatch_with<WorkPatternsStatusReply>(routes::get_work_patterns_status)},
        {&routes::get_diagnostics_system_prompts, mismatch_with<SystemPromptsReply>(routes::get_diagnostics_system_prompts)},
        {&routes::get_workflows, mismatch_with<WorkflowsReply>(routes::get_workflows)},
        {&routes::post_workflows_record_start, mismatch_with<RecordingStartedReply>(routes::post_workflows_record_start)},
        {&routes::post_workflows_record_stop, mismatch_with<RecordingStoppedReply>(routes::post_workflows_record_stop)},
    };
    for (const auto& [route, mismatch] : table) {
        SCOPED_TRACE(std::string(route->path));
        EXPECT_EQ(mismatch(), "");
    }
}

StyleNoteRow stated_note() {
    return {.bullet = "Don't use exclamation marks",
            .kind = "lexical",
            .note_id = 4,
            .origin = "chat",
            .source = "stated",
            .spec = R"({"ban_phrase":"!"})",
            .surface = "*",
            .updated_at = 1'800'000'000};
}

TEST(TypedRuleReplies, WhatTheDaemonWritesPassesItsCheckAndReadsBack) {
    const StyleNoteRow learned{
        .bullet = "Short lines", .kind = "tone", .note_id = 5, .source = "learned", .surface = "mail", .updated_at = 9};
    writes_and_reads_back(StyleNotesReply{.notes = {stated_note(), learned}}, routes::get_style_notes);
    const StyleRuleEditsReply edits{
        .rules = {EditableRuleRow{.enabled = true, .note = learned},
                  EditableRuleRow{.edited = true, .note = StyleNoteRow{.note_id = -2, .source = "learned"}, .revision = 3}}};
    for (const Route* r : {&routes::get_personalization_style, &routes::post_personalization_style,
                           &routes::post_personalization_style_delete})
        writes_and_reads_back(edits, *r);
    writes_and_reads_back(StatedRuleReply{.added = true}, routes::post_style_stated);
    writes_and_reads_back(StatedRuleReply{.forgotten = 2}, routes::post_style_stated);
    writes_and_reads_back(ChatFlushedReply{.threads = 1, .turns = 6}, routes::post_chat_flush);
    writes_and_reads_back(RulesReply{.rules = {ProactiveRuleRow{.created_at = 1,
                                                                .days_of_week = "mon,tue",
                                                                .enabled = true,
                                                                .hour = 9,
                                                                .label = "Morning",
                                                                .last_fired_at = 5,
                                                                .prompt = "What is first today?",
                                                                .rule_id = "r1",
                                                                .schedule_kind = "daily",
                                                                .timezone = "local",
                                                                .updated_at = 2}}},
                          routes::get_rules);
    writes_and_reads_back(RuleCreatedReply{.rule_id = "r2"}, routes::post_rules);
    writes_and_reads_back(FeatureTourArmedReply{.armed_at = 1'800'000'000, .newly_armed = true},
                          routes::post_feature_tour_arm);
    const TimeRuleRow rule{.created_at = 3, .domain = "example.org", .project = "Harbour", .rule_id = 8, .source = "user"};
    writes_and_reads_back(TimeRulesReply{.rules = {rule}}, routes::get_time_rules);
    writes_and_reads_back(TimeRuleAddedReply{.matched_seconds_last_30_days = 3600.5, .rule = rule}, routes::post_time_rules);
    writes_and_reads_back(TimeRuleAddedReply{.rule = rule}, routes::post_time_rules);
    writes_and_reads_back(
        FeatureTourReply{.armed_at = 1'800'000'000,
                         .current = TourCurrentStep{.day = 1,
                                                    .id = "rewrite",
                                                    .page = "/rewrite",
                                                    .title = "Rewrite anywhere",
                                                    .delivered_at = 1'800'086'400,
                                                    .glow_until = 1'800'259'200},
                         .glow_seconds = 172'800,
                         .steps = {TourStepRow{.day = 1,
                                               .id = "rewrite",
                                               .page = "/rewrite",
                                               .title = "Rewrite anywhere",
                                               .tutorial = "rewrite-intro",
                                               .delivered_at = 1'800'086'400,
                                               .due_at = 1'800'086'400,
                                               .status = "delivered"},
                                   TourStepRow{.day = 3, .id = "memory", .status = "upcoming"}}},
        routes::get_feature_tour);
    writes_and_reads_back(FeatureTourReply{.glow_seconds = 172'800}, routes::get_feature_tour);
    writes_and_reads_back(WorkFactsReply{.coverage = "Index knowledge time.",
                                         .facts = {WorkFactRow{.as_of = "2026-12",
                                                               .created_at = 4,
                                                               .fact = "Ann leads the harbour plans",
                                                               .fact_id = 1,
                                                               .importance = 0.8,
                                                               .last_confirmed_at = 5,
                                                               .slug = "ann"}},
                                         .known_at = 6},
                          routes::get_work_facts);
    writes_and_reads_back(WorkPatternsStatusReply{.analysis_done = true, .days_elapsed = 8, .gate_ts = 1'800'000'000},
                          routes::get_work_patterns_status);
    writes_and_reads_back(SystemPromptsReply{.prompts = {{"SHA256:ab", "You rewrite text."}}},
                          routes::get_diagnostics_system_prompts);
    writes_and_reads_back(SystemPromptsReply{}, routes::get_diagnostics_system_prompts);
    // A workflow's documents as stored, or their text when they do not parse.
    writes_and_reads_back(WorkflowsReply{.recording_started_at = 1'800'000'000,
                                         .workflows = {WorkflowRow{.apps = json::array({"gedit", "Firefox"}),
                                                                   .body = json{{"steps", json::array({"open"})}},
                                                                   .confidence = 0.5,
                                                                   .name = "Weekly report",
                                                                   .status = "proposed",
                                                                   .workflow_id = "w1"},
                                                       WorkflowRow{.apps = "gedit, Firefox", .body = "open it"}}},
                          routes::get_workflows);
    writes_and_reads_back(WorkflowsReply{}, routes::get_workflows);
    writes_and_reads_back(RecordingStartedReply{1'800'000'000}, routes::post_workflows_record_start);
    writes_and_reads_back(RecordingStoppedReply{.duration_s = 60, .ended_at = 160, .ok = true, .started_at = 100},
                          routes::post_workflows_record_stop);
    writes_and_reads_back(RecordingStoppedReply{.reason = "not recording"}, routes::post_workflows_record_stop);
}

// The bytes these replies always sent: a note's origin and check only when
// it has them, a stated rule's one count, a rule's missing times null.
TEST(TypedRuleReplies, TheDaemonsBodiesAreTheOnesItAlwaysWrote) {
    EXPECT_EQ(record_to_json(stated_note()).dump(),
              R"({"bullet":"Don't use exclamation marks","kind":"lexical","note_id":4,"origin":"chat",)"
              R"("source":"stated","spec":"{\"ban_phrase\":\"!\"}","surface":"*","updated_at":1800000000})");
    EXPECT_EQ(record_to_json(StyleNoteRow{.note_id = 5, .source = "learned"}).dump(),
              R"({"bullet":"","kind":"","note_id":5,"source":"learned","surface":"","updated_at":0})");
    EXPECT_EQ(record_to_json(StatedRuleReply{.forgotten = 0}).dump(), R"({"forgotten":0,"ok":true})");
    EXPECT_EQ(record_to_json(RecordingStoppedReply{.reason = "not recording"}).dump(),
              R"({"ok":false,"reason":"not recording"})");
    EXPECT_EQ(record_to_json(TimeRuleRow{.project = "Harbour", .rule_id = 8, .source = "user"}).dump(),
              R"({"app":null,"created_at":0,"domain":null,"project":"Harbour","rule_id":8,"source":"user",)"
              R"("title_contains":null})");
}

struct MisspeltChatFlushed {
    bool ok = true;
    std::uint64_t thread = 0;
    std::uint64_t turns = 0;
};
constexpr auto record_fields(const MisspeltChatFlushed*) {
    using R = MisspeltChatFlushed;
    return std::tuple{field("ok", &R::ok), field("thread", &R::thread), field("turns", &R::turns)};
}

TEST(TypedRuleReplies, AMisspeltKeyIsRefused) {
    EXPECT_EQ(record_mismatch<MisspeltChatFlushed>(*routes::post_chat_flush.reply().record),
              "field 2 is `threads`, the type's is `thread`; ");
    auto sent = check_reply(routes::post_chat_flush, record_to_json(MisspeltChatFlushed{.thread = 1}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("`thread`"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace rule_replies
}  // namespace tarnwick::api
