// The gatekeeper between the model and `attention_items`: observations that
// cannot be traced verbatim to the captured screen are dropped, times are
// kept only when the screen prints them, every kept observation gets a
// stable id so later sightings update it, and the snapshot is marked
// processed, all in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/attention/reply.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

// The snapshot the observations were read from.
struct SourceSnapshot {
    std::string snapshot_id;
    std::string content;
    std::string app;
    std::optional<std::string> url;
    std::int64_t captured_at = 0;
};

enum class Speaker { user, other, unknown };

// What the open-loop store provides for the promise hand-off of
// commitments. Filled by the wiring; without it commitments are stored but
// not handed to the loop store.
struct PromiseHandoff {
    // The loop linked to an attention item through its promise document.
    std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view item_id)> loop_for_item;
    // Who wrote the evidence line of a capture; without it, unknown.
    std::function<Speaker(std::string_view content, std::string_view evidence, const identity::UserIdentity&)>
        evidence_speaker;
    // Creates or updates the promise loop of the item (owner 0 user, 1 other,
    // 2 unknown).
    std::function<Result<void>(db::Connection&, std::string_view item_id, bool settled, int owner_code,
                               std::int64_t now)>
        upsert_commitment_promise;
    explicit operator bool() const { return loop_for_item && upsert_commitment_promise; }
};

struct StoreOptions {
    PromiseHandoff promises;
};

Result<void> store_observations(db::Connection& c, const SourceSnapshot& snap,
                                const std::vector<CheckedObservation>& observations, std::int64_t now,
                                const identity::UserIdentity& me, const StoreOptions& opts = {});

// Pieces of the store, exposed for tests.
std::string normalize_vocabulary(const std::optional<std::string>& text, const std::vector<std::string_view>& allowed);

struct ReadTime {
    std::int64_t utc = 0;
    std::int32_t offset_s = 0;
    std::string wall_clock;  // "%Y-%m-%d %H:%M" in its own offset
};
// RFC 3339 with seconds and an offset ("Z" or +hh:mm).
std::optional<ReadTime> read_rfc3339(std::string_view text);

struct EventTimes {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string wall_clock;
    std::optional<std::int32_t> zone_offset_s;
    std::string zone_source;
    bool zone_printed = false;
};
EventTimes read_times(const CheckedObservation& o, std::string_view content);

// Parts 'Ann, Bo' style lists: the one with more names, else the longer.
const std::string& richer_participants(const std::string& first, const std::string& second);

// Cancels the stored occurrences that a cancelled event refers to.
Result<void> cancel_matching_occurrences(db::Connection& c, std::string_view item_id, std::string_view title,
                                         std::string_view participants, std::optional<std::int64_t> starts_at,
                                         std::string_view wall_clock, std::int64_t now,
                                         const identity::UserIdentity& me);

}  // namespace tarnwick::attention
