// The wiki routes of the local API: search, page, list and related pages,
// the wiki map and the semantic query over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"
#include "daemon/db/wiki.h"
#include "daemon/search/vector.h"

namespace tarnwick::mcp {
class RouteTable;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::wiki_space {
class WikiSpace;
struct WikiLayout;
struct SemanticHits;
}  // namespace tarnwick::wiki_space

namespace tarnwick::search {

Result<void> register_wiki_routes(mcp::RouteTable& table);

// The wiki space the routes of one shared state read. Made on first use over
// the state's database; it embeds with `vectors` once they are given here
// (until then, and without a loaded model, it reports itself not ready).
std::shared_ptr<wiki_space::WikiSpace> route_wiki_space(const std::shared_ptr<state::AppState>& app);
void use_wiki_vectors(const std::shared_ptr<state::AppState>& app, vector::VectorIndex vectors);

// Local time as "%Y-%m-%d %H:%M"; decimal seconds when out of range.
std::string local_time_text(std::int64_t unix_seconds);
nlohmann::json wiki_page_json(const db::WikiPage& p);
nlohmann::json wiki_page_brief_json(const db::WikiPage& p);
nlohmann::json wiki_graph_json(const wiki_space::WikiLayout& l, std::int64_t generated_at);
nlohmann::json graph_hits_json(const wiki_space::SemanticHits& h);

}  // namespace tarnwick::search
