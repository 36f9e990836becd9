// The user's corrections of work items (open loops, and manual to-dos
// addressed as "todo:<id>"): done, open, dismissed, defer and annotate, with
// the item's settings, under an optimistic revision check; and the status
// changes that keep a loop and its linked to-do in step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

// The error a stale correction gets: code "work_conflict", message as below.
struct WorkConflict {
    std::string id;
    std::int64_t revision = 0;
    bool merged = false;
};
inline constexpr const char* kWorkConflictCode = "work_conflict";
// Reads the conflict back out of an error; none for any other error.
std::optional<WorkConflict> as_work_conflict(const Error& e);

Result<bool> set_loop_status(db::Connection& c, std::string_view loop_id, std::string_view status, std::int64_t now,
                             bool carry_to_todos);
Result<bool> set_todo_done(db::Connection& c, std::int64_t todo_id, bool done, std::int64_t now);

// The revision of a manual to-do: its completion or creation time, or the
// stored work revision when larger.
Result<std::int64_t> todo_revision_stamp(db::Connection& c, std::int64_t todo_id);
// The number of a "todo:<n>" id: decimal with an optional sign; an empty,
// malformed or out-of-range text fails with the usual integer messages.
Result<std::int64_t> parse_todo_number(std::string_view s);

Result<bool> apply_work_action(db::Connection& c, std::string_view id, std::string_view action,
                               std::optional<std::int64_t> expected_revision, const nlohmann::json* settings,
                               std::int64_t now);

}  // namespace tarnwick::loops
