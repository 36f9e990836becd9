// Participant lists against the user's own identity. Attention items,
// calendar events and commitments carry their participants as one
// comma-separated text; an item may be a name, an address, or a name with an
// address in angle brackets. These tell the user's own entries from
// everybody else's: an event whose only participant is the user is a solo
// block, a meeting brief names the other people.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings/identity.h"

namespace tarnwick::db {

// Whether a participant text is the user: its lower-cased text contains one
// of the user's addresses, or one of the user's names longer than two bytes
// (initials never match).
bool is_self(const identity::UserIdentity& me, std::string_view participant);

// Whether every non-empty, trimmed item of the list is the user, address
// included; a blank list is.
bool all_self(const identity::UserIdentity& me, std::string_view list);

// The other participants, in list order and as written: each item cut
// before its first "<" and trimmed; empty items and the user's own dropped.
std::vector<std::string> others(const identity::UserIdentity& me, std::string_view list);

}  // namespace tarnwick::db
