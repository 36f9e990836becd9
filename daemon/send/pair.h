// Pairing delivered inline outputs with the sends that carried them: the
// send is found among the recorded send events of the delivery's window,
// graded against the output (verbatim, edited with its diff, or replaced),
// and stored on the output's row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::send {

using EventProperties = std::vector<std::pair<std::string, std::string>>;
using EventSink = std::function<void(std::string_view event, EventProperties properties)>;

struct PendingDelivery {
    std::int64_t output_id = 0;
    std::string app;
    std::string domain;
    std::string output;
    std::int64_t created_at = 0;
    std::optional<std::string> arm;
    std::optional<std::string> mode;
    std::optional<std::int64_t> superseded_at;
    std::optional<std::string> verdict;
};

struct EventRow {
    std::int64_t event_id = 0;
    std::int64_t ts = 0;
    std::string kind;
    std::string app;
    std::string window_title;
    std::optional<std::string> snapshot_id;
    std::int64_t added_chars = 0;
    std::int64_t removed_chars = 0;
    std::string delta_head;
};

struct SendMatch {
    std::string text;
    std::string source;
    std::int64_t sent_at = 0;
    double similarity = 0.0;
    bool tainted = false;
};

Result<std::vector<EventRow>> list_send_events(db::Connection& c, std::string_view app, std::int64_t from,
                                               std::int64_t to, std::int64_t limit);
Result<bool> send_already_taken(db::Connection& c, std::string_view app, std::int64_t sent_at,
                                std::optional<std::int64_t> except_output);
// The stored whole text of a send event; none when not stored.
Result<std::optional<std::string>> load_send_text(db::Connection& c, std::int64_t event_id);

// The best send of one delivery among the events up to `window_end`.
Result<std::optional<SendMatch>> find_send_for_delivery(db::Db& db, const PendingDelivery& d, std::int64_t window_end);

// Pairs the 40 newest pending deliveries of the last day (oldest first);
// returns how many were paired.
Result<std::size_t> pair_deliveries_with_sends(db::Db& db, std::int64_t now, const EventSink& events = {});

// Stamps deliveries that stayed unpaired for 24 h 15 min; returns how many.
Result<std::size_t> resolve_unpaired_deliveries(db::Db& db, std::int64_t now);

// Analytics buckets of "inline_send_pair".
std::string_view fidelity_bucket(double similarity);
std::string_view secs_to_send_bucket(std::int64_t secs);

}  // namespace tarnwick::send
