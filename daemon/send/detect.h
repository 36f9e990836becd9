// Send detection: a draft that left a compose field is judged from what the
// window showed around the clear (the user's own message row, an echo of the
// draft, or the field gone) and recorded as a send event with its text.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/send/observation.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::send {

enum class Tier { self_line = 0, draft_echo = 1, surface_gone = 2 };
std::string_view tier_label(Tier t);

struct SendCandidate {
    std::string app;
    std::string title;
    std::string snapshot_id;
    std::string send_text;
    std::optional<std::string> complete_text;
    std::int64_t ts = 0;
    double similarity = 0.0;
    Tier tier = Tier::draft_echo;
};

// Keys of the sends recorded in the last 30 minutes (at most 400), so that
// overlapping passes record each send once.
class RecentSendKeys {
public:
    // True when the key was new (and is now remembered).
    bool remember(std::int64_t now, const std::string& key);

private:
    Mutex mu_;
    std::deque<std::pair<std::int64_t, std::string>> keys_ GUARDED_BY(mu_);
};

std::string send_key(const SendCandidate& c);
// "[tier] " and the send text flattened to one line, at most 4,000 characters.
std::string delta_head(const SendCandidate& c);

// The sends among the observations whose clear is not later than `cutoff`,
// in time order.
std::vector<SendCandidate> find_send_candidates(const std::vector<Observation>& observations,
                                                const std::optional<std::string>& user_name, std::int64_t cutoff,
                                                const BodyLookup& body_for);

// One row of `events` (pruned to the newest 5,000 on every 64th id).
Result<void> record_event(db::Connection& c, std::int64_t ts, std::string_view kind, std::string_view app,
                          std::string_view window_title, const std::optional<std::string>& snapshot_id,
                          std::int64_t added_chars, std::int64_t removed_chars, std::string_view delta_head);

struct DetectInputs {
    std::vector<Observation> observations;
    std::optional<std::string> user_name;
    BodyForText body_for;
};

// Finds and records the sends; returns how many events were written. Never
// fails: failures are logged and skipped.
std::size_t detect_sends(db::Db& db, RecentSendKeys& keys, const DetectInputs& in, std::int64_t now,
                         std::int64_t settle_secs);

// Template feedback for drafts the user deleted from a field unsent.
Result<void> record_draft_clears(db::Connection& c, const std::vector<Observation>& observations, std::int64_t now);

}  // namespace tarnwick::send
