// Who owes a commitment: the extraction model's role for it, checked against
// the message text itself (quoted-reply headers such as "On …, N. N. wrote:"
// and labels of the user's own messages), and which commitments go on to
// the promise tracking. Pure functions over texts.
#pragma once

#include <optional>
#include <string_view>

#include "core/settings/identity.h"
#include "daemon/db/promise_state.h"

namespace tarnwick::promises {

enum class Direction { user_promise, request_to_user, other_person, unclear };
enum class QuoteAuthor { user, other, unknown };

// From the model's `commitment_role` and `assigned_to_user`; exact,
// case-sensitive role names.
Direction commitment_direction(std::string_view commitment_role, bool assigned_to_user);

// The header of a quoted-reply line (from the last "On ", "Den " or "Am "
// before the first " wrote:", else " skrev:", up to it), or none.
std::optional<std::string_view> quoted_reply_header(std::string_view line);

// Whether the user wrote the quoted words, judged from every line of the
// source text that holds them; unknown unless all lines agree.
QuoteAuthor quote_author(std::string_view source_text, std::string_view quote, const identity::UserIdentity& me);

struct OwnerDecision {
    db::PromiseOwner owner = db::PromiseOwner::unknown;
    // Set when the text, not the model's role, settled the owner; only then
    // may it overwrite the owner of an existing promise.
    bool owner_from_text = false;
};
OwnerDecision promise_owner(Direction direction, QuoteAuthor author);

// Whether a stored commitment item is handed to the promise tracking: a
// completion unless someone else promised it, an active promise of the
// user's, and otherwise only when a promise loop already follows the item.
bool hand_to_tracking(std::string_view item_status, Direction direction, db::PromiseOwner owner, bool loop_found);

}  // namespace tarnwick::promises
