// The replies that read captured snapshots and chronicles back as C++
// types: each type is its route's reply record, what the daemon writes
// through it passes the daemon's own strict check and reads back as
// written, and a type with a misspelt key is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/chronicle_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/snapshot_replies.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
// Named apart: the unit tests of a module are compiled in one batch.
namespace snapshot_replies {
namespace {

using reply_test::mismatch_with;
using reply_test::record_of;
using reply_test::list_reads_back;
using reply_test::writes_and_reads_back;

using nlohmann::json;

TEST(TypedSnapshotReplies, EachTypeIsItsRoutesReplyRecord) {
    const std::tuple<const Route*, std::function<std::string()>> table[] = {
        {&routes::get_search, mismatch_with<SearchHitRow>(routes::get_search)},
        {&routes::get_snapshots, mismatch_with<SnapshotRow>(routes::get_snapshots)},
        {&routes::get_session, mismatch_with<SnapshotRow>(routes::get_session)},
        {&routes::get_working_memory, mismatch_with<SnapshotRow>(routes::get_working_memory)},
        {&routes::get_recent_activity, mismatch_with<ActivityRow>(routes::get_recent_activity)},
        {&routes::get_events_recent, mismatch_with<TextEventRow>(routes::get_events_recent)},
        {&routes::get_chronicle, mismatch_with<ChronicleEntryRow>(routes::get_chronicle)},
        {&routes::get_chronicle_recent, mismatch_with<ChronicleEntryRow>(routes::get_chronicle_recent)},
        {&routes::get_timeline, mismatch_with<TimelineReply>(routes::get_timeline)},
        {&routes::get_followups, mismatch_with<FollowUpRow>(routes::get_followups)},
    };
    for (const auto& [route, mismatch] : table) {
        SCOPED_TRACE(std::string(route->path));
        EXPECT_EQ(mismatch(), "");
    }
}

SearchHitRow mail_hit() {
    return {.app = "Thunderbird",
            .captured_at = "2027-01-01 09:00",
            .content_excerpt = "…the [harbour] plans…",
            .score = 2.5,
            .snapshot_id = "s1",
            .window_title = "Re: Plans",
            .focused_role = "text"};
}

ActivityRow visit() {
    return {.app = "Firefox",
            .content_excerpt = "Harbour plans",
            .domain = "example.org",
            .duration_s = 42.5,
            .event_id = 7,
            .event_ids = std::vector<std::int64_t>{6, 7},
            .last_seen_at = "2027-01-01 09:05",
            .snapshot_id = "s2",
            .started_at = "2027-01-01 09:00",
            .url = "https://example.org/plans",
            .visit_count = 2,
            .window_title = "Plans"};
}

TEST(TypedSnapshotReplies, WhatTheDaemonWritesPassesItsCheckAndReadsBack) {
    list_reads_back(std::vector<SearchHitRow>{mail_hit(), SearchHitRow{.snapshot_id = "s0"}}, routes::get_search);
    list_reads_back(std::vector<SearchHitRow>{}, routes::get_search);
    const SnapshotRow snapshot{.app = "gedit",
                               .captured_at = "2027-01-01 08:00",
                               .content = "notes",
                               .duration_s = 12,
                               .last_seen_at = "2027-01-01 08:10",
                               .sighting_count = 3,
                               .snapshot_id = "s3",
                               .window_title = "notes.txt"};
    for (const Route* r : {&routes::get_snapshots, &routes::get_session, &routes::get_working_memory})
        list_reads_back(std::vector<SnapshotRow>{snapshot}, *r);
    // A visit and, when there is none, a snapshot of the working memory.
    list_reads_back(std::vector<ActivityRow>{visit()}, routes::get_recent_activity);
    list_reads_back(std::vector<ActivityRow>{ActivityRow{.app = "gedit",
                                                         .captured_at = "2027-01-01 08:00",
                                                         .content_excerpt = "…notes",
                                                         .last_seen_at = "2027-01-01 08:10",
                                                         .sighting_count = 1,
                                                         .snapshot_id = "s3",
                                                         .window_title = "notes.txt"}},
                    routes::get_recent_activity);
    list_reads_back(std::vector<TextEventRow>{TextEventRow{.added_chars = 4,
                                                           .app = "gedit",
                                                           .delta_head = "plan",
                                                           .kind = "edit",
                                                           .snapshot_id = "s3",
                                                           .ts = 1'800'000'000,
                                                           .window_title = "notes.txt"}},
                    routes::get_events_recent);
    const ChronicleEntryRow hour{.chronicle_id = "hour-2027-01-01T09",
                                 .generated_at = "2027-01-01 10:00",
                                 .level = "hour",
                                 .model_used = "local",
                                 .period_key = "2027-01-01T09",
                                 .snapshot_count = 2,
                                 .snapshot_ids_sample = std::vector<std::string>{"s1", "s2"},
                                 .summary_text = "Wrote the plans.",
                                 .token_count = 120};
    const ChronicleEntryRow day{.child_ids = {"hour-2027-01-01T09"},
                                .chronicle_id = "derived-day-2027-01-01",
                                .generated_at = "2027-01-01 10:00",
                                .level = "day",
                                .period_key = "2027-01-01",
                                .summary_text = "[2027-01-01T09]\nWrote the plans."};
    writes_and_reads_back(hour, routes::get_chronicle);
    writes_and_reads_back(day, routes::get_chronicle);
    list_reads_back(std::vector<ChronicleEntryRow>{hour, day}, routes::get_chronicle_recent);
    writes_and_reads_back(TimelineReply{.apps = {TimelineAppHour{.app = "gedit", .hour_ts = 1'800'000'000, .seconds = 90.5},
                                             TimelineAppHour{.app = "kate", .hour_ts = 1'800'000'000}},
                                    .hours = {TimelineHour{.period_key = "2027-01-01T09", .summary = "Plans."}}},
                      routes::get_timeline);
    list_reads_back(std::vector<FollowUpRow>{FollowUpRow{.created_at = "2027-01-01 09:00",
                                                         .kind = "COMMITMENT",
                                                         .period = "2027-01-01T09",
                                                         .snapshot_id = "s1",
                                                         .status = "open",
                                                         .text = "Send Ann the plans"},
                                             FollowUpRow{.kind = "QUESTION", .status = "open"}},
                    routes::get_followups);
}

// The bytes these replies always sent: a hit's missing values null, a
// visit's keys only a visit has, a day's chronicle without the sample an
// hour has.
TEST(TypedSnapshotReplies, TheDaemonsBodiesAreTheOnesItAlwaysWrote) {
    EXPECT_EQ(record_to_json(mail_hit()).dump(),
              R"({"app":"Thunderbird","captured_at":"2027-01-01 09:00","content_excerpt":"…the [harbour] plans…",)"
              R"("domain":null,"focused_name":null,"focused_path":null,"focused_role":"text","score":2.5,)"
              R"("snapshot_id":"s1","url":null,"window_title":"Re: Plans"})");
    EXPECT_EQ(record_to_json(visit()).dump(),
              R"({"app":"Firefox","content_excerpt":"Harbour plans","domain":"example.org","duration_s":42.5,)"
              R"("event_id":7,"event_ids":[6,7],"focused_name":null,"focused_path":null,"focused_role":null,)"
              R"("last_seen_at":"2027-01-01 09:05","snapshot_id":"s2","started_at":"2027-01-01 09:00",)"
              R"("url":"https://example.org/plans","visit_count":2,"window_title":"Plans"})");
    EXPECT_EQ(record_to_json(ChronicleEntryRow{.chronicle_id = "d", .level = "day", .period_key = "2027-01-01"}).dump(),
              R"({"child_ids":[],"chronicle_id":"d","generated_at":"","level":"day","model_used":null,)"
              R"("period_key":"2027-01-01","snapshot_count":0,"summary_text":"","token_count":null})");
}

struct MisspeltHit {
    std::string app;
    std::string captured_at;
    std::string content_exerpt;
};
constexpr auto record_fields(const MisspeltHit*) {
    return std::tuple{field("app", &MisspeltHit::app), field("captured_at", &MisspeltHit::captured_at),
                      field("content_exerpt", &MisspeltHit::content_exerpt)};
}

TEST(TypedSnapshotReplies, AMisspeltKeyIsRefused) {
    EXPECT_TRUE(record_mismatch<MisspeltHit>(record_of(routes::get_search.reply()))
                    .starts_with("field 3 is `content_excerpt`, the type's is `content_exerpt`; "))
        << record_mismatch<MisspeltHit>(record_of(routes::get_search.reply()));
    auto sent = check_reply(routes::get_search, records_to_json(std::vector<MisspeltHit>{{.app = "gedit"}}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("`content_exerpt`"), std::string::npos)
        << sent.error().message();
}

}  // namespace
}  // namespace snapshot_replies
}  // namespace tarnwick::api
