// Which stored commitment a new sighting continues: the user's own names
// (from the identity file and from names that recur in most commitments),
// the other party of a commitment, and the lookups by title and by evidence
// over `attention_items`. Shared by the attention store, the promise code and
// the loop consolidation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings/identity.h"
#include "core/text/text.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

using SelfNames = std::set<std::string>;

// Identity names, plus names found in more than half of the last 200
// commitments that name anybody (with at least 6 such commitments).
Result<SelfNames> infer_self_names(Connection& c, const identity::UserIdentity& me);

std::set<std::string> number_words(const text::WordSet& words);
// At least three words each, no differing numbers, Jaccard >= 0.6 or one
// word set inside the other.
bool titles_match(std::string_view a, std::string_view b);
// Both sides name the same other party (or either names nobody but the user).
bool counterparties_agree(std::string_view a, std::string_view b, const SelfNames& self);

struct CommitmentMatch {
    std::string item_id;
    std::string title;
    std::string participants;
    bool operator==(const CommitmentMatch&) const = default;
};

// A commitment of the last seven days (both ends included) with the same
// title and the same other party.
Result<std::optional<CommitmentMatch>> find_recent_commitment(Connection& c, std::string_view title,
                                                              std::string_view participants, std::int64_t at,
                                                              const identity::UserIdentity& me);
// The commitment of this id when it was observed by `at`, with the address
// of the snapshot it was read from ("" when it had none or is gone).
struct CommitmentSeen {
    CommitmentMatch match;
    std::string source_url;
};
Result<std::optional<CommitmentSeen>> commitment_observed_by(Connection& c, std::string_view item_id, std::int64_t at);
// A commitment of the last two days with loosely equal evidence and the same
// people.
Result<std::optional<CommitmentMatch>> find_commitment_by_evidence(Connection& c, std::string_view evidence,
                                                                   std::string_view participants,
                                                                   std::string_view url, std::int64_t at);

}  // namespace tarnwick::db
