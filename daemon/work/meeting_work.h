// The work worth mentioning before one meeting: the executive packet narrowed
// to the tracked work that concerns the meeting, the calendar left out so no
// other occurrence competes with it, then the on-demand selection of at most
// four entries. The meeting context of a brief reads its `work` list.
#pragma once

#include <cstdint>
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

// Entries a meeting's selection holds at most.
inline constexpr std::size_t kMeetingSelection = 4;

// The packet with only the work items that concern the meeting (each marked
// `meeting_relevant`, order kept) and an empty dated schedule.
nlohmann::json narrow_for_meeting(nlohmann::json packet, std::string_view meeting_id,
                                  const std::vector<std::string>& keywords);

// The selection for the meeting, built from a fresh packet of at most 100
// work items; fails only when the packet cannot be read.
Result<nlohmann::json> select_for_meeting(db::Connection& c, const executive::WorkServices& services,
                                          std::string_view meeting_id, const std::vector<std::string>& keywords,
                                          std::int64_t now, const date::time_zone& zone);
// The same in the machine's time zone.
Result<nlohmann::json> select_for_meeting(db::Connection& c, const executive::WorkServices& services,
                                          std::string_view meeting_id, const std::vector<std::string>& keywords,
                                          std::int64_t now);

}  // namespace tarnwick::work_attention
