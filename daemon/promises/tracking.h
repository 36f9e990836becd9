// Promise tracking: a commitment the attention store keeps becomes, or
// refreshes, or closes the promise loop that follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::promises {

// The root loop that follows an attention item, or none.
Result<std::optional<std::string>> promise_loop_for_attention(db::Connection& c, std::string_view item_id);

// Applies one commitment item: creates a promise loop for an active promise
// of the user's that passes work admission, refreshes the loop that already
// follows it, or closes that loop on a fresh completion.
Result<void> track_commitment(db::Connection& c, std::string_view item_id, bool owner_from_text,
                              db::PromiseOwner owner, std::int64_t now);

}  // namespace tarnwick::promises
