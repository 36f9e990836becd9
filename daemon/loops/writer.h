// The store operations through which a loop proposed by the consolidation
// model reaches `open_loops`: a new loop, or evidence added to the loop that
// already tracks the same obligation; a re-listed loop refreshed by its key;
// a due time taken from a calendar commitment. They run on the caller's
// write connection inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/loops/hooks.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

struct LoopProposal {
    std::string title;
    std::string kind;  // followup, project or loop
    std::string evidence;  // the sentence shown to the user
    std::optional<std::string> project;
    std::optional<std::string> person;
    double confidence = 0.0;
};

// "task_same_day" for the horizon "same_day", else "task_observed".
std::string_view source_kind_for_horizon(std::string_view horizon);

Result<bool> dedupe_key_exists(db::Connection& c, std::string_view key);

// True when a new row was created; false when merged, matching a closed
// loop, or refused by admission.
Result<bool> insert_observed_loop(db::Connection& c, const Hooks& h, const LoopProposal& p, std::string_view snapshot_id,
                                  std::string_view quote, std::int64_t captured_at, std::string_view horizon);

// Refreshes the open plain loop with this key; true when a row changed.
Result<bool> update_loop_by_key(db::Connection& c, std::string_view key, const LoopProposal& p, std::int64_t seen_at);

// Takes the due time of a matching commitment unless the user set or cleared one.
Result<void> set_due_from_commitment(db::Connection& c, std::string_view key, std::string_view snapshot_id,
                                     std::string_view quote);

Result<std::string> new_loop_id();

}  // namespace tarnwick::loops
