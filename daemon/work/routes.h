// The work read routes: GET /work/context (the executive packet, or the
// check-in selection of a morning brief or evening wrap) and GET /work/facts
// (dated memory facts with their supersession), and GET
// /work-patterns/status (the progress of the weekly pattern analysis).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/work/executive.h"
#include "daemon/work/work_patterns.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::work {

Result<void> register_routes(server::RouteTable& table, executive::WorkServices services,
                             work_patterns::Services patterns);

// At most 50 facts whose text holds `q` (ASCII letters in any case), as the
// index knew them at `known_at` when given, newest first.
Result<nlohmann::json> work_facts_json(db::Connection& c, std::string_view q, std::optional<std::int64_t> known_at);

// The check-in selection for "morning_brief" and "evening_wrap", else the
// executive packet for `q`.
Result<nlohmann::json> work_context_json(db::Connection& c, const executive::WorkServices& services, std::string_view q,
                                         std::string_view summary, std::int64_t now);

}  // namespace tarnwick::work
