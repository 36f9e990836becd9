// What the features other than the loops read of the `open_loops` table: a
// loop's state and evidence by its id, the loops lately closed, the loop
// each to-do is linked to, the work list and the user's open promises. The
// loops and the promises write the table and keep their own reads. A reader
// fills only the columns it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <functional>

#include "base/result.h"

namespace tarnwick::db {

class Connection;

// One loop's row: above all its place in its life (open, aged, done or
// dismissed, the revision of that state and when it was recorded), then what
// the work list shows of it.
struct OpenLoopState {
    std::string loop_id;
    std::string summary;
    std::string status;
    std::int64_t state_revision = 0;
    std::optional<std::int64_t> state_updated_at;

    std::string kind;
    std::optional<std::string> project;
    std::optional<std::string> person;
    double confidence = 0;
    std::int64_t first_seen_at = 0;
    std::int64_t last_seen_at = 0;
    std::string evidence;
    std::string explanation;
    std::optional<std::int64_t> todo_id;
    std::optional<std::int64_t> due_at;
    std::string source_kind;
    std::optional<std::string> promise_json;
    std::string evidence_snapshot_ids;
    std::optional<std::int64_t> confirmed_at;

    bool operator==(const OpenLoopState&) const = default;
};

// Whether a promise loop has this id.
Result<bool> promise_loop_exists(Connection& c, std::string_view loop_id);
// Whether the loop of this id is a loop of its own (not merged into another)
// whose state is still `status` at `revision`; never when either is unknown.
Result<bool> loop_state_is(Connection& c, std::string_view loop_id, const std::optional<std::int64_t>& revision,
                           const std::optional<std::string>& status);
// The snapshots the loop's evidence came from, as stored; none when no loop
// has the id or its list is not a list of ids.
Result<std::vector<std::string>> loop_evidence_snapshot_ids(Connection& c, std::string_view loop_id);
// The 30 loops of their own most recently seen whose closing was recorded,
// newest first.
Result<std::vector<OpenLoopState>> recently_closed_loops(Connection& c);
// The loop each to-do is linked to (its root when merged): the first such
// loop in the table's order.
Result<std::unordered_map<std::int64_t, std::string>> todo_loop_links(Connection& c);

// The loops of their own that are open, and also the closed ones when
// `with_closed`, whose summary, project or person holds `query` (any ASCII
// case; "" holds everywhere): open first, then by due time (none last), then
// latest seen. Every column above but state, revision and time in that order.
Result<std::vector<OpenLoopState>> work_list_loops(Connection& c, bool with_closed, std::string_view query);

// One of the user's own promises still open or aged: the attention item it
// came from, its summary and its person ("" when none).
struct UserPromise {
    std::string attention_id;
    std::string summary;
    std::string person;
};
// Of the 200 such promises of their own latest seen, newest first, those that
// came from an attention item, one by one; a visitor that answers false ends
// the walk.
Result<void> each_open_user_promise(Connection& c, const std::function<bool(const UserPromise&)>& visit);

}  // namespace tarnwick::db
