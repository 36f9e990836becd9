// The read routes through which other assistants search the captured
// activity and read it back: GET /search ranks snapshots for a query,
// GET /snapshots returns whole snapshots by id, and GET /session returns one
// application's snapshots over a time window. Plus the reply objects they
// (and other routes) build from snapshots and search hits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/search/hit.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::search {

// Unix seconds as local time "%Y-%m-%d %H:%M"; a value the calendar cannot
// hold is written as its decimal digits.
std::string local_time_text(std::int64_t unix_s);

// A stored snapshot as a reply object (body, body_v and schema_v are left
// out; a duration that is not a finite number is null).
nlohmann::json snapshot_json(const db::Snapshot& s);

// Search hits as reply objects, in the given order; a score that is not a
// finite number is null.
nlohmann::json search_hits_json(const std::vector<search::SearchHit>& hits);

// The snapshots of `app` last seen between `from` and `to` inclusive, oldest
// last-seen first, at most `limit`.
Result<std::vector<db::Snapshot>> app_session_rows(db::Connection& c, std::string_view app, std::int64_t from,
                                                   std::int64_t to, std::int64_t limit);

// A session reply keeps at most 20000 characters of a snapshot's content;
// a longer text gets a notice with its full character count.
std::string session_content(std::string_view content);

}  // namespace tarnwick::search

namespace tarnwick::search {

Result<void> register_search_routes(server::RouteTable& table);

}  // namespace tarnwick::search
