// The replies of the promises, the user's action on a promise, the time
// report and the assistant's context as C++ types: each type is its route's
// reply record, what the daemon writes through it passes the daemon's own
// strict check and reads back as written, its bytes are the ones these
// routes always sent, and a type with a misspelt key is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/api/context_replies.h"
#include "core/api/promise_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/time_report_replies.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
// Named apart: the unit tests of a module are compiled in one batch.
namespace promise_time_replies {
namespace {

using reply_test::mismatch_with;
using reply_test::writes_and_reads_back;

using nlohmann::json;

TEST(TypedPromiseReplies, EachTypeIsItsRoutesReplyRecord) {
    const std::tuple<const Route*, std::function<std::string()>> table[] = {
        {&routes::get_promises, mismatch_with<PromisesReply>(routes::get_promises)},
        {&routes::post_promises_update, mismatch_with<PromiseUpdatedReply>(routes::post_promises_update)},
        {&routes::get_time_report, mismatch_with<TimeReportReply>(routes::get_time_report)},
        {&routes::get_context, mismatch_with<ContextReply>(routes::get_context)},
    };
    for (const auto& [route, mismatch] : table) {
        SCOPED_TRACE(std::string(route->path));
        EXPECT_EQ(mismatch(), "");
    }
}

PromiseRow promise(json state) {
    return {.first_seen_at = 100,
            .loop_id = "p1",
            .state = std::move(state),
            .status = "open",
            .summary = "Send the slides"};
}

TimeReportReply report() {
    return {.accounting_basis = "recorded_foreground_intervals",
            .category_seconds = 0,
            .from = "2027-01-01 00:00",
            .from_ts = 100,
            .historical_quality = "complete",
            .projects = {TimeReportProjectRow{
                .by_day = {{"2027-01-01", 45}, {"2027-01-02", std::nullopt}},
                .kind = "project",
                .omitted_segments_seconds = 20.25,
                .project = "Harbour",
                .seconds = 60,
                .top_segments = {TimeSegmentRow{.app = "Code", .seconds = 40, .title = "main.cpp"},
                                 TimeSegmentRow{.app = "Firefox", .domain = "example.org", .title = "docs"}},
                .top_segments_seconds = 40}},
            .rules_count = 3,
            .to = "2027-01-02 23:59",
            .to_ts = 200,
            .total_seconds = 90.5,
            .unclassified_seconds = 30};
}

TEST(TypedPromiseReplies, WhatTheDaemonWritesPassesItsCheckAndReadsBack) {
    PromiseRow full = promise(json{{"attention_id", "a1"}, {"revision", 2}});
    full.due_at = 500;
    full.due_local = "2027-01-02";
    full.person = "Ann";
    full.todo_id = 7;
    // A stored document of an earlier form, whatever JSON it is.
    writes_and_reads_back(
        PromisesReply{.coverage = "Open promises.", .promises = {full, promise(json::array({"kept", 1}))},
                      .waiting_on = {promise("text")}},
        routes::get_promises);
    writes_and_reads_back(PromisesReply{}, routes::get_promises);
    for (const PromiseUpdatedReply& r : {PromiseUpdatedReply{.ok = true}, PromiseUpdatedReply{.ok = false},
                                         PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{12}},
                                         PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{}}})
        writes_and_reads_back(r, routes::post_promises_update);
    writes_and_reads_back(report(), routes::get_time_report);
    writes_and_reads_back(TimeReportReply{}, routes::get_time_report);
    writes_and_reads_back(
        ContextReply{.layer0_identity = "Name: Ann",
                     .layer1_working_memory = "[2027-01-01 09:00] Mail \u00b7 Inbox",
                     .layer3_search_results = {SearchHitRow{.app = "Mail",
                                                            .captured_at = "2027-01-01 09:00",
                                                            .content_excerpt = "the budget",
                                                            .score = 0.5,
                                                            .snapshot_id = "s1",
                                                            .window_title = "Inbox"}},
                     .wiki = {WikiPageBriefReply{.last_seen = "2027-01-01 08:00",
                                                 .mention_count = 1,
                                                 .slug = "budget",
                                                 .title = "Budget",
                                                 .type = "topic"}}},
        routes::get_context);
}

// The bytes these replies always sent: an action's one key, a to-do not
// made as null; a time not finite as null, in a day's entry too.
TEST(TypedPromiseReplies, TheDaemonsBodiesAreTheOnesItAlwaysWrote) {
    const std::tuple<json, std::string> table[] = {
        {record_to_json(PromiseUpdatedReply{.ok = false}), R"({"ok":false})"},
        {record_to_json(PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{12}}), R"({"todo_id":12})"},
        {record_to_json(PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{}}), R"({"todo_id":null})"},
        {record_to_json(promise(json::array({"kept", 1}))),
         R"({"due_at":null,"first_seen_at":100,"loop_id":"p1","person":null,"state":["kept",1],)"
         R"("status":"open","summary":"Send the slides","todo_id":null})"},
        {record_to_json(report().projects[0]),
         R"({"by_day":{"2027-01-01":45.0,"2027-01-02":null},"kind":"project","omitted_segments_seconds":20.25,)"
         R"("project":"Harbour","seconds":60.0,"top_segments":[{"app":"Code","domain":"","seconds":40.0,)"
         R"("title":"main.cpp"},{"app":"Firefox","domain":"example.org","seconds":null,"title":"docs"}],)"
         R"("top_segments_seconds":40.0})"},
        {record_to_json(ContextReply{}),
         R"({"layer0_identity":"","layer1_working_memory":"","layer3_search_results":[],"wiki":[]})"},
    };
    for (const auto& [written, bytes] : table) EXPECT_EQ(written.dump(), bytes);
}

// A key left out, null, or with a value: read back as the same three forms.
TEST(TypedPromiseReplies, AbsentAndNullAreReadApart) {
    const std::tuple<const char*, PromiseUpdatedReply> table[] = {
        {R"({"ok":true})", PromiseUpdatedReply{.ok = true}},
        {R"({"todo_id":null})", PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{}}},
        {R"({"todo_id":4})", PromiseUpdatedReply{.todo_id = std::optional<std::int64_t>{4}}},
        {R"({})", PromiseUpdatedReply{}},
    };
    for (const auto& [body, want] : table) {
        SCOPED_TRACE(body);
        const auto got = record_from_reply<PromiseUpdatedReply>(json::parse(body));
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.todo_id.has_value(), json::parse(body).contains("todo_id"));
    }
}

struct MisspeltPromiseUpdated {
    std::optional<bool> ok;
    std::optional<std::optional<std::int64_t>> todo;
};
constexpr auto record_fields(const MisspeltPromiseUpdated*) {
    using R = MisspeltPromiseUpdated;
    return std::tuple{field_left_out_when_empty("ok", &R::ok), field_left_out_when_empty("todo", &R::todo)};
}

// Absent and null told apart on a key that is always written.
struct NullWrittenForAbsent {
    std::optional<bool> ok;
    std::optional<std::optional<std::int64_t>> todo_id;
};
constexpr auto record_fields(const NullWrittenForAbsent*) {
    using R = NullWrittenForAbsent;
    return std::tuple{field_left_out_when_empty("ok", &R::ok), field("todo_id", &R::todo_id)};
}

struct MisspeltSegment {
    std::string app;
    std::string domain;
    std::optional<double> secs;
    std::string title;
};
constexpr auto record_fields(const MisspeltSegment*) {
    using R = MisspeltSegment;
    return std::tuple{field("app", &R::app), field("domain", &R::domain), field("secs", &R::secs),
                      field("title", &R::title)};
}

struct MisspeltContext {
    std::string layer0_identity;
    std::string layer1_working_memory;
    std::vector<SearchHitRow> layer3_search_result;
    std::vector<WikiPageBriefReply> wiki;
};
constexpr auto record_fields(const MisspeltContext*) {
    using R = MisspeltContext;
    return std::tuple{field("layer0_identity", &R::layer0_identity),
                      field("layer1_working_memory", &R::layer1_working_memory),
                      field("layer3_search_result", &R::layer3_search_result), field("wiki", &R::wiki)};
}

TEST(TypedPromiseReplies, AMisspeltKeyIsRefused) {
    const auto& segment = *routes::get_time_report.reply().record->fields[6].type.element->record->fields[5]
                               .type.element->record;
    const std::tuple<std::string, std::string> table[] = {
        {record_mismatch<MisspeltPromiseUpdated>(*routes::post_promises_update.reply().record),
         "field 2 is `todo_id`, the type's is `todo`; "},
        {record_mismatch<NullWrittenForAbsent>(*routes::post_promises_update.reply().record),
         "`todo_id`: absent and null told apart, which only a field left out when empty can be; "},
        {record_mismatch<MisspeltSegment>(segment), "field 3 is `seconds`, the type's is `secs`; "},
        {record_mismatch<MisspeltContext>(*routes::get_context.reply().record),
         "field 3 is `layer3_search_results`, the type's is `layer3_search_result`; "},
    };
    for (const auto& [mismatch, want] : table) EXPECT_EQ(mismatch, want);
    auto sent = check_reply(routes::post_promises_update,
                            record_to_json(MisspeltPromiseUpdated{.todo = std::optional<std::int64_t>{3}}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("`todo`"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace promise_time_replies
}  // namespace tarnwick::api
