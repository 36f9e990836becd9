// What the features other than the loops read of the `open_loops` table: a
// loop's state and evidence by its id, the loops lately closed, and the loop
// each to-do is linked to. The loops and the promises write the table and
// keep their own reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {

class Connection;

// One loop's place in its life: open, aged, done or dismissed, the revision
// of that state and when it was recorded.
struct OpenLoopState {
    std::string loop_id;
    std::string summary;
    std::string status;
    std::int64_t state_revision = 0;
    std::optional<std::int64_t> state_updated_at;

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

}  // namespace tarnwick::db
