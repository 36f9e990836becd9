// Whether a promise's evidence is grounded: the model's quote must stand
// verbatim in the content of a snapshot it was shown, the snapshot must not
// be a capture of the companion's own nudge page, and it must have been
// seen late enough to count. Also the small list tests the promise review
// combines with it. Pure functions over in-memory records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/promise_state.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::promises {

inline constexpr std::size_t kMinQuoteBytes = 12;    // after trimming
inline constexpr std::size_t kMaxQuoteBytes = 2000;  // as given
inline constexpr std::string_view kNudgePagePrefix = "tarnwick://nudge/";

// Quote length bounds shared by every grounding check.
bool quote_in_bounds(std::string_view quote);
// False for a capture of the companion's own nudge page.
bool snapshot_may_ground(const db::Snapshot& s);

// The entries (in order, unchanged) of a kind that can ground ("progress",
// "blocker", "completed", "meeting") whose quote stands in a shown snapshot
// seen (captured or seen again) at or after `floor`.
std::vector<db::Evidence> retain_grounded_evidence(std::vector<db::Evidence> evidence,
                                                   const std::vector<db::Snapshot>& snapshots, std::int64_t floor);
// A "completed" entry pointing at a snapshot seen no earlier than the
// promise's last check or the user's last status change.
bool has_fresh_completion(const std::vector<db::Evidence>& evidence, const std::vector<db::Snapshot>& snapshots,
                          const db::PromiseState& state);
// At least one new quote matches none of the previous ones, loosely.
bool has_new_quote(const std::vector<db::Evidence>& fresh, const std::vector<db::Evidence>& previous);
bool contains_text(const std::vector<std::string>& list, std::string_view text);
std::vector<std::string> completion_snapshot_ids(const std::vector<db::Evidence>& evidence);
bool has_meeting_evidence(const std::vector<db::Evidence>& evidence);

}  // namespace tarnwick::promises
