// The memory and usage statistics views: how much the memory holds, which
// wiki entities were active lately, how the product is used, where the
// foreground time went and the focus of a day or span of days. Read-only.
#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/stats_replies.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::stats {

// Whether the identity file holds a usable identity: readable UTF-8, not
// blank and without the words "no identity".
bool identity_ready(const std::filesystem::path& identity_file);

// The six counts of the overview; a count whose query fails is 0.
api::StatsCountsReply overview_counts(db::Connection& c);

// Foreground time per application and web domain from the time ledger over
// [since, until), at most `limit` (1..500) entries per list.
Result<nlohmann::json> places_report(db::Connection& c, std::int64_t since, std::int64_t until, std::uint64_t limit);

Result<void> register_routes(server::RouteTable& table);

}  // namespace tarnwick::stats
