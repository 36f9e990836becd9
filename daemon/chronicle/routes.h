// The chronicle's read routes: GET /chronicle (one period, a day derived
// from its hours when no day row exists), GET /chronicle/recent, GET
// /timeline; and what the user was doing just now: GET /recent-activity,
// GET /events/recent, GET /working-memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/chronicle_replies.h"
#include "daemon/db/activity.h"
#include "daemon/db/chronicle_entry.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::chronicle {

Result<void> register_routes(server::RouteTable& table);

// A chronicle as its reply record, and as that record's object.
api::ChronicleEntryRow chronicle_entry_row(const ChronicleEntry& e);
nlohmann::json chronicle_entry_json(const ChronicleEntry& e);
// A day chronicle built from the day's hour rows (never stored).
std::optional<ChronicleEntry> derive_day_chronicle(std::string_view period_key,
                                                   const std::vector<ChronicleEntry>& hours, std::int64_t now);

// One row of `activity_events`, and the visits the rows fold into.
using ActivityRow = db::ActivityEvent;
struct Visit {
    ActivityRow row;
    std::vector<std::int64_t> event_ids;
    std::int64_t visit_count = 1;
};
std::vector<Visit> collapse_visits(const std::vector<ActivityRow>& rows, std::size_t limit);

}  // namespace tarnwick::chronicle
