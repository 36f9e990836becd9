// The nudge store: the `nudges` table's rows, and the single-statement
// operations that carry a row through its life cycle. Every status change is
// one UPDATE guarded by the statuses it may leave, so an operation that finds
// the row already moved reports false (settled elsewhere), never an error.
//
// Everything here blocks and takes a connection the caller holds (reads on a
// scan connection, writes on the pool's write connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/activity.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::api {
struct NudgeRowReply;
}

namespace tarnwick::nudges {

// One full row, the thirteen columns in table order.
struct NudgeRow {
    std::string nudge_id;
    std::string kind;
    std::optional<std::string> dedupe_key;
    std::int64_t scheduled_for = 0;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::string status;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> sent_at;
    std::optional<std::int64_t> seen_at;
    std::optional<std::int64_t> dismissed_at;
    std::string meta_json;
};

// The column list of every full-row select, in table order.
inline constexpr const char* kNudgeColumns =
    "nudge_id, kind, dedupe_key, scheduled_for, title, body, deep_link, status, created_at, sent_at, seen_at, "
    "dismissed_at, meta_json";

Result<NudgeRow> map_nudge_row(const db::Statement& st);
// A row as the API writes it (meta_json stays text).
api::NudgeRowReply nudge_reply(const NudgeRow& row);

// One row to store.
struct NewNudge {
    std::string nudge_id;
    std::string kind;
    std::optional<std::string> dedupe_key;
    std::int64_t scheduled_for = 0;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::string status = "pending";
    std::int64_t created_at = 0;
    std::string meta_json = "{}";
    // Set only for a row stored already shown (the desktop program's own).
    std::optional<std::int64_t> sent_at;
    std::optional<std::int64_t> seen_at;
};

// A fresh version-4 UUID, lower-case and hyphenated, from the system's
// random source (the C++ library's when that gives none).
std::string new_nudge_id();

// Kind sets.
bool is_followup_kind(std::string_view kind);

// Stores a row under the budgets: a non-test pending contextual, tour or
// discovery row is refused while a counted proactive nudge was created in
// the 24 hours before it; a non-test pending follow-up row is refused past
// three a day or closer than 90 minutes to the previous one; a non-test
// pending meeting brief is refused once eight counted ones were created in
// the 24 hours before it. Then INSERT OR
// IGNORE: an existing id or dedupe key stores nothing. True when stored.
// `meta_json` that is not a JSON object fails and stores nothing.
Result<bool> enqueue(db::Connection& c, const NewNudge& row);

// Due pending rows, earliest first.
Result<std::vector<NudgeRow>> list_due(db::Connection& c, std::int64_t now);
Result<std::optional<NudgeRow>> find_nudge(db::Connection& c, std::string_view nudge_id);

// pending -> processing, only while pending and due.
Result<bool> claim_due(db::Connection& c, std::string_view nudge_id, std::int64_t now);
// pending/processing -> ready with the text; `now` is the settling time.
Result<bool> mark_ready(db::Connection& c, std::string_view nudge_id, std::string_view title, std::string_view body,
                        const std::optional<std::string>& deep_link, std::int64_t now);
// pending/processing -> skipped with the reason in meta_json.
Result<bool> mark_skipped(db::Connection& c, std::string_view nudge_id, std::string_view reason, std::int64_t now);
// JSON merge patch into meta_json (any status).
Result<void> patch_meta(db::Connection& c, std::string_view nudge_id, const nlohmann::json& patch);
Result<bool> dismiss_pending_by_key(db::Connection& c, std::string_view dedupe_key);
Result<bool> reschedule_pending_by_key(db::Connection& c, std::string_view dedupe_key, std::int64_t scheduled_for);
// The user's dismissal: any status, stamps dismissed_at.
Result<void> dismiss_nudge(db::Connection& c, std::string_view nudge_id, std::int64_t now);

// Rows a crashed run left claimed go back to pending, so they are written
// again (or skipped when their window has passed) instead of waiting for
// ever. Only called before the generator starts. Returns the count.
Result<std::int64_t> release_stale_claims(db::Connection& c);

// Counts and lookups.
Result<bool> exists_with_dedupe_key(db::Connection& c, std::string_view key);
Result<std::int64_t> count_proactive_since(db::Connection& c, std::int64_t since);
Result<std::int64_t> count_seen_last_24h(db::Connection& c, std::int64_t now);
Result<std::optional<std::int64_t>> last_created_at_of_kind(db::Connection& c, std::string_view kind);
Result<std::optional<std::string>> meta_get(db::Connection& c, std::string_view key);
Result<void> meta_put(db::Connection& c, std::string_view key, std::string_view value);
// A signed 64-bit decimal text: optional sign, digits only.
std::optional<std::int64_t> parse_i64_strict(std::string_view s);

// The daemon's version text, recorded once its release notices were handled.
inline constexpr const char* kFeatureVersionKey = "feature_last_version";
Result<void> record_feature_version(db::Connection& c, std::string_view version);

// One activity_events row, as the db reads it.
using ActivityEvent = db::ActivityEvent;

}  // namespace tarnwick::nudges
