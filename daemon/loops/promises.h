// The read side of promise loops and their link to the user's to-do list:
// the promise listing with the due time the user's settings make effective,
// clipping a list before it goes into a prompt, and to-do creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/loops/store.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

// At most 30 canonical promise loops (only open ones unless
// `include_closed`), filtered by a case-insensitive substring of summary,
// person and project. A promise document that is not a JSON object fails the
// listing.
Result<std::vector<PromiseView>> list_open_promises(db::Connection& c, std::string_view query, bool include_closed);

// Links the open promise to a to-do (creating it from the summary when
// needed); none when the loop is not an open promise.
Result<std::optional<std::int64_t>> create_todo_for_loop(db::Connection& c, std::string_view loop_id, std::int64_t now);
Result<std::int64_t> insert_user_todo(db::Connection& c, std::string_view text, std::int64_t now);

}  // namespace tarnwick::loops
