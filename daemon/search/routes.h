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
#include "daemon/server/http_request.h"
#include "daemon/server/records.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::search {

// The shared reply objects of a time and a snapshot.
using server::local_time_text;
using server::snapshot_json;

// Search hits as reply objects, in the given order; a score that is not a
// finite number is null.
// `marked`: each excerpt with the query's words in brackets (for a reader
// that shows them); otherwise as it is, which is what a model is given.
nlohmann::json search_hits_json(const std::vector<search::SearchHit>& hits, bool marked = false);
// The same, taking the hits' texts over instead of copying them.
nlohmann::json search_hits_json(std::vector<search::SearchHit>&& hits, bool marked = false);
// The hits as reply records, taking their texts over.
std::vector<api::SearchHitRow> search_hit_rows(std::vector<search::SearchHit>&& hits, bool marked = false);

// The snapshots of `app` last seen between `from` and `to` inclusive, oldest
// last-seen first, at most `limit`.
Result<std::vector<db::Snapshot>> app_session_rows(db::Connection& c, std::string_view app, std::int64_t from,
                                                   std::int64_t to, std::int64_t limit);

// A session reply keeps at most 20000 characters of a snapshot's content;
// a longer text gets a notice with its full character count.
std::string session_content(std::string_view content);

}  // namespace tarnwick::search

namespace tarnwick::search {

// The search text of query parameter `key` ("" when absent). A NUL byte in
// it is the client's mistake, not the store's: no text a user types holds
// one, and the full-text engine cannot take it. Its message names the
// parameter and the reason, for a 400.
Result<std::string> search_text_param(const server::QueryMap& query, std::string_view key);

Result<void> register_search_routes(server::RouteTable& table);

}  // namespace tarnwick::search
