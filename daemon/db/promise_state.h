// The promise document of an open loop (`open_loops.promise_json`): which
// attention items it came from, whose promise it is, its review schedule,
// what the last review found and the quoted evidence behind it. One flat
// compact JSON object, written with every key in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {

enum class PromiseOwner : std::uint8_t { user = 0, other = 1, unknown = 2 };

struct Evidence {
    std::string snapshot_id;
    std::string quote;
    std::string kind;
    bool operator==(const Evidence&) const = default;
};

struct PromiseState {
    std::string attention_id;
    std::vector<std::string> attention_ids;
    PromiseOwner owner = PromiseOwner::user;
    std::int64_t reviewed_at = 0;
    std::int64_t source_observed_at = 0;
    std::int64_t checked_at = 0;
    std::int64_t next_review_at = 0;
    std::int64_t revision = 0;
    std::int64_t user_status_at = 0;
    std::int64_t closed_by_todo = 0;
    std::optional<std::string> meeting_id;
    std::string progress;
    std::string next_step;
    std::string draft;
    bool blocked = false;
    std::vector<Evidence> evidence;

    bool operator==(const PromiseState&) const = default;

    std::string serialize() const;
    static Result<PromiseState> deserialize(std::string_view text);
    // Drops an exact repeat; beyond 12 entries the second one goes, so the
    // first and the 11 newest remain.
    void add_evidence(Evidence e);
    bool add_attention_id(std::string_view id);
};

// One promise loop as the promise listings return it: the loop's own fields
// and its promise document as compact JSON object text. Shared by the loop
// store that lists them and the routes and reports that show them.
struct PromiseRecord {
    std::string loop_id;
    std::string summary;
    std::optional<std::string> person;
    std::string status;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> due_local;
    std::int64_t first_seen_at = 0;
    std::optional<std::int64_t> todo_id;
    std::string state_json;  // compact JSON object text
};

// The first `maximum` records with their long texts shortened for a prompt:
// progress 600, next step 500 and draft 1800 characters (the draft with a
// note), at most three evidence entries (the first and the last two), each
// quote 400 characters and an ellipsis.
std::vector<PromiseRecord> clip_promise_records(std::vector<PromiseRecord> promises, std::size_t maximum);
// Compact JSON array text of the records in the fixed member order
// ("due_local" only when there is one).
std::string loop_todo_json(const std::vector<PromiseRecord>& promises);

// An evidence list in either JSON form (objects or three-string arrays).
Result<std::vector<Evidence>> read_evidence_list(std::string_view json_text);
// The quotes of a promise document's evidence, in order; none when the
// document does not read.
std::vector<std::string> evidence_quotes(std::string_view promise_json);

}  // namespace tarnwick::db
