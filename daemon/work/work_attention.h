// Which few tracked work items and dated events are worth putting in front of
// the user now, in which order and in which words, with a cool-down kept as
// shown stamps in `meta` so that the same item is not raised day after day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/work/executive.h"

namespace date {
class time_zone;
}

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::work_attention {

inline constexpr const char* kCoverage =
    "Selected dated schedule and tracked work. An unconfirmed record is a status check, never a claim that work is "
    "ongoing. Observation is not event time.";

// "today at 3:05 PM", "Tue, Mar 4 at 9:00 AM"; the clock time is left out at
// 23:59:00 local (a date-only deadline). Empty when either instant has no
// calendar date.
std::string time_phrase(std::int64_t t, std::int64_t now, const date::time_zone& zone);

// A booking page of an appointment schedule rather than a meeting.
bool is_appointment_schedule(std::string_view text, std::string_view participants);

// Whether a work item concerns the meeting: linked through its promise, or a
// keyword (other than a few generic words) inside its title, person or
// project.
bool is_meeting_relevant(std::string_view meeting_id, const std::vector<std::string>& keywords,
                         const nlohmann::json& item);

// Whether event `a` is considered before `b`: active ones first, then by id.
bool schedule_order(const nlohmann::json& a, const nlohmann::json& b);

// The selection made from an executive packet for a mode ("todo",
// "on_demand", "evening_wrap", or any other kind with the plain rules).
nlohmann::json select(const nlohmann::json& packet, std::string_view mode, std::int64_t now, std::size_t limit,
                      const date::time_zone& zone);

// A fresh packet with each item's shown stamp attached, then the selection.
Result<nlohmann::json> load_with_last_shown(db::Connection& c, const executive::WorkServices& services,
                                            std::int64_t now, std::string_view kind, std::size_t limit,
                                            const date::time_zone& zone);
// The same in the machine's time zone.
Result<nlohmann::json> load_with_last_shown(db::Connection& c, const executive::WorkServices& services,
                                            std::int64_t now, std::string_view kind, std::size_t limit);

// Stamps every selected entry of the nudge's meta whose line reached the
// user inside `text` as shown at `at`.
Result<void> record_shown(db::Connection& c, const nlohmann::json& meta, std::string_view text, std::int64_t at);

// "• " and the text of each entry that has one.
std::vector<std::string> selection_bullets(const nlohmann::json* entries);

// One check-in nudge as planned, for the nudge store's one insert.
struct CheckinNudge {
    std::string nudge_id;
    std::string kind;
    std::string dedupe_key;
    std::int64_t scheduled_for = 0;
    std::int64_t created_at = 0;
    std::string title;
    std::string body;
    std::string deep_link;
    std::string status;
    std::string meta_json;
};

// What planning a check-in needs of the nudge store and the attention items.
struct CheckinStore {
    std::function<Result<bool>(db::Connection&, std::string_view dedupe_key)> exists_with_dedupe_key;
    // Stores the nudge under the follow-up budget; false when refused or
    // already there.
    std::function<Result<bool>(db::Connection&, const CheckinNudge&)> enqueue;
    // The start of an active attention item; none when it has none or no
    // active item has that id.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view item_id)> active_meeting_start;
    std::function<std::string()> new_id;
};

// The selection check-ins are planned from: the "work_checkin" surface, at
// most six items. Reads only; it lists every obligation, so callers run it
// on a reader rather than the writer.
Result<nlohmann::json> checkin_selection(db::Connection& c, const executive::WorkServices& services,
                                         std::int64_t now, const date::time_zone& zone);

// Plans at most one check-in about the first work item of `selection` not
// yet checked in on this UTC day (only items from promises when asked), with
// the packet narrowed to that item and its executive state; true when a
// nudge was stored. Only the dedupe look-ups and the store touch `c`.
Result<bool> plan_checkin_nudge(db::Connection& c, const nlohmann::json& selection, const CheckinStore& store,
                                std::int64_t now, std::string_view kind, bool promise_only);

}  // namespace tarnwick::work_attention
