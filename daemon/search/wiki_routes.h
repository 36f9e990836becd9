// The wiki routes of the local API: search, page, list and related pages,
// the wiki map and the semantic query over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/wiki_replies.h"
#include "daemon/db/wiki.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::wiki_space {
class WikiSpace;
struct WikiLayout;
struct SemanticHits;
}  // namespace tarnwick::wiki_space

namespace tarnwick::search {

Result<void> register_wiki_routes(server::RouteTable& table);

nlohmann::json wiki_page_json(const db::WikiPage& p);
api::WikiPageBriefReply wiki_page_brief_reply(const db::WikiPage& p);
nlohmann::json wiki_page_brief_json(const db::WikiPage& p);
nlohmann::json wiki_graph_json(const wiki_space::WikiLayout& l, std::int64_t generated_at);
nlohmann::json graph_hits_json(const wiki_space::SemanticHits& h);

}  // namespace tarnwick::search
