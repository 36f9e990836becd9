// The shared rules of the `attention_items` table: when two event titles name
// the same event, the stable id of a calendar event, the calendars column, and
// the small lookups both writers of events (the calendar sync and the
// attention extraction) use. Every other reader of events goes through these
// so that the two writers agree on one row per meeting.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/db/participants.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// The title with its mail and invitation prefixes ("re:", "updated
// invitation:", "inbjudan:", ...) stripped repeatedly, lower-cased and
// reduced to runs of letters and digits joined by single spaces.
std::string event_title_key(std::string_view title);

// Lower-case hex SHA-256 of "event|calendar|" + title key + "||" + start
// (decimal, "0" without a start).
std::string event_item_id(std::string_view title, std::optional<std::int64_t> starts_at);

// Equal non-empty keys, or the shorter key has at least 12 characters and the
// longer one begins with it.
bool title_similarity(std::string_view a, std::string_view b);

// Whether two event descriptions are one occurrence: similar titles, a shared
// participant other than the user, or a shared significant title word.
bool is_same_event(std::string_view title_a, std::string_view participants_a, std::string_view title_b,
                   std::string_view participants_b, const identity::UserIdentity& me);

// The `calendars` column: a compact JSON array of calendar keys. Any text
// that is not an array of strings reads as no calendars.
std::set<std::string> parse_calendars(std::string_view text);
std::string calendars_json(const std::set<std::string>& calendars);

struct EventCandidate {
    std::string item_id;
    std::string title;
    std::string participants;
    bool has_calendars = false;
    bool operator==(const EventCandidate&) const = default;
};
// Stored events starting exactly at `starts_at`, newest observed first,
// whatever their status.
Result<std::vector<EventCandidate>> events_at_start(Connection& c, std::int64_t starts_at);

// A dated event as the work packet shows it, with the snapshot it was read
// from: that snapshot's text, program and address.
struct ScheduledEvent {
    std::string item_id;
    std::string title;
    std::string participants;
    std::string status;
    std::int64_t starts_at = 0;
    std::optional<std::int64_t> ends_at;
    std::string evidence;
    std::string source_snapshot_id;
    std::int64_t observed_at = 0;
    std::string event_kind;
    std::string zone_source;
    std::optional<std::int64_t> zone_offset_s;
    std::string source_content;
    std::string source_app;
    std::optional<std::string> source_url;
};
// The first 12 active or tentative events observed by `now` that start from
// a day before it to a week after, by start, whose title or participants hold
// `query` (any ASCII case; "" holds everywhere); an event whose snapshot is
// gone is left out.
Result<std::vector<ScheduledEvent>> scheduled_events_around(Connection& c, std::int64_t now, std::string_view query);

// An item as the attention report lists it, with the program and address
// of the snapshot it was read from. Its status is the item's own, or the
// state of the user's promise made from it: done, cancelled (dismissed) or
// active.
struct ReportedItem {
    std::string item_id;
    std::string kind;
    std::string title;
    std::string participants;
    std::string summary;
    std::string evidence;
    std::optional<std::int64_t> starts_at;
    std::optional<std::int64_t> ends_at;
    std::string status;
    std::string source_snapshot_id;
    std::int64_t observed_at = 0;
    std::optional<std::string> source_url;
    std::string source_app;
    std::string recurrence;
    std::string event_kind;
};
// With `filter` "": the events of the coming week, the undated events seen
// in two days and the other items of two weeks before `now`; else every item
// whose title, participants or summary holds `filter` (ASCII case folded).
// Active events yet to start come first by start, then the rest latest
// observed first; at most `limit`.
Result<std::vector<ReportedItem>> reported_attention_items(Connection& c, std::string_view filter, std::int64_t now,
                                                           std::int64_t limit);

// The start of an active commitment seen in `snapshot_id` whose evidence and
// `text` contain one another.
Result<std::optional<std::int64_t>> commitment_start_for_evidence(Connection& c, std::string_view snapshot_id,
                                                                   std::string_view text);

}  // namespace tarnwick::db

namespace tarnwick::db {

// Records a salient flag (at most one per period, kind and text); the kind
// "COMMITMENT" also queues its snapshot for attention extraction. True when a
// flag row was inserted.
Result<bool> record_commitment_flag(Connection& c, std::string_view kind, std::string_view text,
                                    std::optional<std::string_view> snapshot_id, std::string_view period_key,
                                    std::int64_t created_at);

// A flag of what mattered in a period (a decision, a pivot, an artifact).
struct SalientFlag {
    std::string kind;
    std::string text;
    std::string period_key;

    bool operator==(const SalientFlag&) const = default;
};
// The decisions, pivots and artifacts flagged in the periods of one month
// ("YYYY-MM"), by period then as recorded, leaving out those seen in this
// program's own windows (a flag whose snapshot is gone is kept).
Result<std::vector<SalientFlag>> month_salient_flags(Connection& c, std::string_view month_key);

}  // namespace tarnwick::db
