#include "daemon/search/wiki_routes.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/db/pool.h"
#include "daemon/runtime/state.h"
#include "daemon/search/handle.h"
#include "daemon/search/lexical.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_memory.h"
#include "daemon/search/wiki_space.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "core/api/memory_requests.h"
#include "core/api/wiki_replies.h"

namespace tarnwick::search {

namespace asio = boost::asio;
using server::GetRequest;
using server::RouteError;
using server::RouteResult;

namespace {

// The search handle the boot publishes with the shared state, whose pool
// runs the routes' database and embedding work.
Result<const SearchHandle*> wiki_routes_handle_of(const GetRequest& r) {
    if (!r.ctx.search || !r.ctx.search->blocking || !r.ctx.search->wiki) return fail("search is not available");
    return r.ctx.search.get();
}

std::optional<double> finite_or_none(float x) {
    return std::isfinite(x) ? std::optional<double>(static_cast<double>(x)) : std::nullopt;
}

std::int64_t as_sql_limit(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

// Runs `fn` (returning Result<json>) on the pool; an error or an exception
// becomes the route's error reply.
template <class F>
asio::awaitable<RouteResult> on_pool(const SearchHandle* h, F& fn) {
    try {
        Result<nlohmann::json> r = co_await run_blocking(*h->blocking, fn);
        if (!r) co_return std::unexpected(RouteError(r.error()));
        co_return std::move(*r);
    } catch (const std::exception& e) {
        co_return std::unexpected(RouteError(std::string("wiki job failed: ") + e.what()));
    }
}

}  // namespace

api::WikiPageReply wiki_page_reply(const db::WikiPage& p) {
    return {.aliases = p.aliases,
            .body = p.body,
            .first_seen = search::local_time_text(p.first_seen),
            .last_seen = search::local_time_text(p.last_seen),
            .links = p.links,
            .mention_count = p.mention_count,
            .slug = p.slug,
            .snapshot_ids = p.snapshot_ids,
            .summary = p.summary,
            .title = p.title,
            .type = p.page_type};
}

api::WikiPageBriefReply wiki_page_brief_reply(const db::WikiPage& p) {
    return {.last_seen = search::local_time_text(p.last_seen),
            .mention_count = p.mention_count,
            .slug = p.slug,
            .summary = p.summary,
            .title = p.title,
            .type = p.page_type};
}

nlohmann::json wiki_page_json(const db::WikiPage& p) { return api::record_to_json(wiki_page_reply(p)); }

nlohmann::json wiki_page_brief_json(const db::WikiPage& p) { return api::record_to_json(wiki_page_brief_reply(p)); }

nlohmann::json wiki_graph_json(const wiki_space::WikiLayout& l, std::int64_t generated_at) {
    api::WikiGraphReply out{.generated_at = generated_at,
                            .semantic = {.embedded = l.embedded, .off_reason = l.off_reason, .ready = l.ready}};
    for (const auto& n : l.nodes) {
        api::WikiGraphNodeReply node{.first_seen = n.first_seen,
                                     .last_seen = n.last_seen,
                                     .mention_count = n.mention_count,
                                     .slug = n.slug,
                                     .summary = n.summary,
                                     .title = n.title,
                                     .type = n.page_type};
        if (n.pos) node.pos = std::vector{finite_or_none((*n.pos)[0]), finite_or_none((*n.pos)[1]), finite_or_none((*n.pos)[2])};
        out.nodes.push_back(std::move(node));
    }
    for (const auto& e : l.links) out.edges.push_back({.mutual = e.mutual, .source = e.source, .target = e.target});
    for (const auto& e : l.sim_edges)
        out.sim_edges.push_back({.a = e.a, .b = e.b, .similarity = finite_or_none(e.similarity), .mutual = e.mutual});
    return api::record_to_json(out);
}

nlohmann::json graph_hits_json(const wiki_space::SemanticHits& h) {
    api::WikiGraphHitsReply out{.ready = h.ready};
    for (const auto& [slug, score] : h.hits) out.hits.push_back({.slug = slug, .score = finite_or_none(score)});
    return api::record_to_json(out);
}

Result<void> register_wiki_routes(server::RouteTable& table) {
    TW_TRY(table.add_get(api::routes::get_wiki_search, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        auto q = search_text_param(r.query, "q");
        if (!q) co_return std::unexpected(RouteError(q.error()));
        const std::string match = fts_match_text(*q);
        const std::int64_t limit = as_sql_limit(server::query_u64(server::query_text(r.query, "limit")).value_or(10));
        if (match.empty()) co_return nlohmann::json::array();
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<db::Db> db = (*h)->db;
        auto fn = [db, match, limit]() -> Result<nlohmann::json> {
            auto pages = TW_TRY(db->read([&](db::Connection& c) { return wiki_pages_matching(c, match, limit); }));
            std::vector<api::WikiPageReply> out;
            for (const auto& p : pages) out.push_back(wiki_page_reply(p));
            return api::records_to_json(out);
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get(api::routes::get_wiki_page, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        const std::string raw(server::query_text(r.query, "slug").value_or(""));
        if (text::trim_ws(raw).empty()) co_return nlohmann::json(nullptr);
        const std::string slug = wiki::slugify(raw);
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<db::Db> db = (*h)->db;
        auto fn = [db, slug]() -> Result<nlohmann::json> {
            auto page = TW_TRY(db->read([&](db::Connection& c) { return db::wiki_page_by_slug(c, slug); }));
            return page ? wiki_page_json(*page) : nlohmann::json(nullptr);
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get(api::routes::get_wiki_list, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        const std::int64_t limit = as_sql_limit(server::query_u64(server::query_text(r.query, "limit")).value_or(50));
        std::optional<std::string> type;
        if (auto t = server::query_text(r.query, "type")) type = std::string(*t);
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<db::Db> db = (*h)->db;
        auto fn = [db, type, limit]() -> Result<nlohmann::json> {
            auto pages = TW_TRY(db->read([&](db::Connection& c) {
                return db::list_wiki_pages(c, type ? std::optional<std::string_view>(*type) : std::nullopt, limit);
            }));
            std::vector<api::WikiPageBriefReply> out;
            for (const auto& p : pages) out.push_back(wiki_page_brief_reply(p));
            return api::records_to_json(out);
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get(api::routes::get_wiki_related, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        const std::string slug = wiki::slugify(server::query_text(r.query, "slug").value_or(""));
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<wiki_space::WikiSpace> space = (*h)->wiki;
        auto fn = [space, slug]() -> Result<nlohmann::json> {
            auto rel = TW_TRY(wiki_space::related(*space, slug));
            api::WikiRelatedReply out{.ready = rel.ready};
            if (rel.ready) {
                TW_TRY(space->db().read([&](db::Connection& c) -> Result<void> {
                    for (const auto& s : rel.slugs)
                        if (auto p = TW_TRY(db::wiki_page_by_slug(c, s))) out.pages.push_back(wiki_page_brief_reply(*p));
                    return {};
                }));
            }
            return api::record_to_json(out);
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get(api::routes::get_wiki_graph, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        const std::uint64_t limit =
            std::min<std::uint64_t>(server::query_u64(server::query_text(r.query, "limit")).value_or(250), 4000);
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<wiki_space::WikiSpace> space = (*h)->wiki;
        auto fn = [space, limit]() -> Result<nlohmann::json> {
            auto l = TW_TRY(wiki_space::layout(*space, limit));
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            return wiki_graph_json(l, now);
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get(api::routes::get_wiki_graph_query, [](const GetRequest& r) -> asio::awaitable<RouteResult> {
        auto raw_q = search_text_param(r.query, "q");
        if (!raw_q) co_return std::unexpected(RouteError(raw_q.error()));
        const std::string q(text::trim_ws(*raw_q));
        if (q.empty()) co_return graph_hits_json({});
        auto h = wiki_routes_handle_of(r);
        if (!h) co_return std::unexpected(RouteError(h.error()));
        std::shared_ptr<wiki_space::WikiSpace> space = (*h)->wiki;
        auto fn = [space, q]() -> Result<nlohmann::json> {
            return graph_hits_json(TW_TRY(wiki_space::query(*space, q)));
        };
        co_return co_await on_pool(*h, fn);
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_personalization_wiki, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::string slug(server::query_text(r.query, "slug").value_or(""));
        auto memory = r.ctx.db->read([&](db::Connection& c) { return wiki_memory::get_personalization_memory(c, slug); });
        if (!memory) return std::unexpected(RouteError(memory.error()));
        return std::move(*memory);
    }));
    TW_TRY(table.add_post(api::routes::post_personalization_wiki, [](const server::PostRequest& r) -> asio::awaitable<RouteResult> {
        auto req = api::decode_request(api::routes::post_personalization_wiki, r.body);
        // This route's clients show the decoding message as it is.
        if (!req) co_return std::unexpected(RouteError(req.error()));
        const auto b = api::record_from_json<api::WikiSaveRequest>(*req);
        wiki_memory::WikiSave save;
        save.slug = b.slug;
        save.revision = b.revision;
        save.expected_body = b.expected_body;
        save.expected_summary = b.expected_summary;
        save.summary = b.summary;
        save.body = b.body;
        save.corrections = b.corrections;
        save.resume = b.resume;
        if (!r.ctx.search || !r.ctx.search->blocking) co_return std::unexpected(RouteError("search is not available"));
        const SearchHandle* h = r.ctx.search.get();
        std::shared_ptr<db::Db> db = h->db;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto fn = [db, save, now]() -> Result<nlohmann::json> {
            return db->write([&](db::Connection& c) { return wiki_memory::save_personalization_memory(c, save, now); });
        };
        co_return co_await on_pool(h, fn);
    }));
    TW_TRY(table.add_post(api::routes::post_e2e_seed_wiki, [](const server::PostRequest& r) -> asio::awaitable<RouteResult> {
        auto req = api::decode_request(api::routes::post_e2e_seed_wiki, r.body);
        if (!req) co_return std::unexpected(server::invalid_body(req.error()));
        std::vector<wiki_memory::SeedPage> pages = api::record_from_json<api::SeedWikiRequest>(*req).pages;
        if (!r.ctx.search || !r.ctx.search->blocking) co_return std::unexpected(RouteError("search is not available"));
        const SearchHandle* h = r.ctx.search.get();
        std::shared_ptr<db::Db> db = h->db;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto fn = [db, pages, now]() -> Result<nlohmann::json> {
            auto slugs = TW_TRY(db->write([&](db::Connection& c) { return wiki_memory::seed_wiki_pages(c, pages, now); }));
            return api::record_to_json(api::SeededWikiReply{.slugs = std::move(slugs)});
        };
        co_return co_await on_pool(h, fn);
    }));
    return {};
}

}  // namespace tarnwick::search
