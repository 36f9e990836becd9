// What the extraction already knows, handed to the model beside one captured
// screen so that it refers to existing items instead of inventing new ones:
// the upcoming events of the attention report, the user's open promises to
// people the screen names, and the commitments seen in the last two weeks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

inline constexpr std::size_t kKnownPromiseLimit = 12;
inline constexpr std::int64_t kKnownCommitmentRows = 20;
inline constexpr std::int64_t kKnownCommitmentWindowS = 1'209'600;  // 14 days

// The list as JSON array text ("[]" when nothing is known): event entries
// (`id`, `title`, `participants`, `starts_at`, `status`), then promise
// entries (`id` the promise's attention id, `kind` "commitment", `title`,
// `participants`, `status` "active") for open promises owed by the user to
// someone `snapshot_text` names, then active commitments of the last 14 days
// whose id is not listed yet. `me` is the identity file's names, merged with
// the names that recur in the commitments to tell the user's own apart.
// Any failure fails the whole list.
Result<std::string> known_items(db::Connection& c, std::string_view snapshot_text, std::int64_t now,
                                const identity::UserIdentity& me);

}  // namespace tarnwick::attention
