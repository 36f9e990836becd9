// Promise tracking: a commitment the attention store keeps becomes, or
// refreshes, or closes the promise loop that follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::promises {

// The root loop that follows an attention item, or none.
Result<std::optional<std::string>> promise_loop_for_attention(db::Connection& c, std::string_view item_id);

// What promise tracking needs of its neighbours. Filled by the wiring; an
// empty one leaves its piece out as said.
struct TrackServices {
    // The user's names and addresses from the identity file, which with the
    // names recurring in commitments tell the user from the other party.
    identity::UserIdentity me;
    // The deadline a quote names, read against the time it was first seen.
    // Empty: a new promise without a start has no due time.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view snapshot_id,
                                                      std::string_view quote)>
        due_from_text;
    // The user's own due time setting of a loop laid over the candidate.
    // Empty: the candidate.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view loop_id,
                                                      std::optional<std::int64_t> candidate)>
        effective_due;
    // Sends one product event with its properties. Empty: none is sent.
    std::function<void(std::string_view name, std::vector<std::pair<std::string, std::string>> properties)> event;
};

// Applies one commitment item: creates a promise loop for an active promise
// of the user's that passes work admission, refreshes the loop that already
// follows it (linked, adopted from a consolidator loop, or a recent promise
// about the same thing), or closes that loop on a fresh completion.
Result<void> track_commitment(db::Connection& c, std::string_view item_id, bool owner_from_text,
                              db::PromiseOwner owner, std::int64_t now, const TrackServices& services = {});

}  // namespace tarnwick::promises
