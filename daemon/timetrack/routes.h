// The time-tracking routes: GET and POST /time/rules, POST /time/rules/delete
// and GET /time/report.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/rule_replies.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::timetrack {

Result<void> register_routes(server::RouteTable& table);

// Wire forms of the records.
api::TimeRuleRow time_rule_row(const TimeRule& r);
nlohmann::json time_rule_json(const TimeRule& r);
nlohmann::json time_report_json(const TimeReport& r);
// Local "%Y-%m-%d %H:%M" of an instant, or its decimal text when it has none.
std::string local_minute_text(std::int64_t unix_s, const date::time_zone& zone);

}  // namespace tarnwick::timetrack
