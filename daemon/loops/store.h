// The open-loops store: what the user still owes or awaits (tasks, follow-ups,
// projects, promises) in `open_loops`, and the user's to-do items in `todos`.
// The shared loop record, the row reader every whole-loop listing uses, the
// open and recently closed lists, the alias chain of merged loops, the open
// salient flags and the freshness check of a queued reminder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/promise_state.h"

namespace tarnwick::api {
struct LoopRow;
}

namespace tarnwick::db {
class Connection;
class Statement;
}

namespace tarnwick::loops {

// Relevance windows of a loop without new evidence, in seconds.
inline constexpr std::int64_t kSameDayWindow = 86400;
inline constexpr std::int64_t kShortWindow = 259200;
inline constexpr std::int64_t kProjectWindow = 2592000;
inline constexpr std::int64_t kPromiseWindow = 604800;
// Local time of day of a deadline that names only a day (23:59:00).
inline constexpr std::int64_t kDateOnlySecondOfDay = 86340;

struct LoopSource {
    std::string app;
    std::string window_title;
    std::int64_t captured_at = 0;
    std::string url;
    bool operator==(const LoopSource&) const = default;
};

struct LoopRecord {
    std::string loop_id;
    std::string dedupe_key;
    std::string summary;
    std::string kind;
    std::optional<std::string> project;
    std::optional<std::string> person;
    std::string status;
    double confidence = 0.0;
    std::int64_t first_seen_at = 0;
    std::int64_t last_seen_at = 0;
    std::string evidence;
    std::string explanation;
    std::optional<std::int64_t> todo_id;
    std::int64_t state_revision = 0;
    std::optional<LoopSource> source;
    std::optional<std::int64_t> due_at;
    bool due_date_only = false;
};

// The sixteen column expressions every whole-loop listing selects, in the
// order `read_loop_row` reads them.
extern const std::string kLoopColumns;

// Steps the query: none when the rows are exhausted, else the next record.
Result<std::optional<LoopRecord>> read_loop_row(db::Statement& st);

// Whether the instant reads 23:59:00 in the local zone in force at it.
bool is_date_only_due(std::int64_t due_at);
void set_loop_due_at(LoopRecord& loop, std::optional<std::int64_t> due_at);

// Reads the source column's JSON text; none for anything but the expected object.
std::optional<LoopSource> parse_loop_source(std::string_view text);

// The open short list, most recently seen first.
Result<std::vector<LoopRecord>> list_open_loops(db::Connection& c, std::int64_t limit);
// At most 100 loops closed as done or dismissed, most recently seen first.
Result<std::vector<LoopRecord>> list_recent_closed_loops(db::Connection& c);
// False for a promise loop, an unknown id or any failure.
bool is_plain_loop(db::Connection& c, std::string_view loop_id);

// The loop as the lists show it, and as that record's JSON object.
api::LoopRow loop_row(const LoopRecord& loop);
nlohmann::json loop_record_json(const LoopRecord& loop);

// The view of one promise loop that prompts embed; `state_json` is the
// promise document as its JSON object.
using PromiseView = db::PromiseRecord;
using db::loop_todo_json;

// Follows `canonical_id` from `loop_id` to the loop it was merged into (at
// most 16 links; "work alias cycle" beyond). Ids without a row come back.
Result<std::string> resolve_canonical_loop_id(db::Connection& c, std::string_view loop_id);

struct SalientFlag {
    std::int64_t flag_id = 0;
    std::string kind;
    std::string text;
    std::optional<std::string> snapshot_id;
    std::string period_key;
    std::string status;
    std::int64_t created_at = 0;
};

// Open COMMITMENT, BLOCKER, QUESTION and TODO flags that no closed loop has
// accounted for, newest first.
Result<std::vector<SalientFlag>> list_open_commitment_flags(db::Connection& c, std::int64_t limit);

// Whether the loop a reminder was built from is still open and unchanged.
Result<bool> loop_unchanged(db::Connection& c, std::string_view loop_id, std::optional<std::int64_t> revision,
                            std::optional<std::int64_t> last_seen_at, std::optional<std::int64_t> due_at);

}  // namespace tarnwick::loops
