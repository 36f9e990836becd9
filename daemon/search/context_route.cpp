#include "daemon/search/context_route.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/api/context_replies.h"
#include "core/settings/config.h"
#include "core/settings/identity_document.h"
#include "daemon/db/pool.h"
#include "daemon/db/readers.h"
#include "daemon/db/wiki.h"
#include "daemon/search/handle.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"

namespace tarnwick::search {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using server::GetRequest;
using server::RouteError;
using server::RouteResult;

constexpr std::int64_t kWorkingMemoryItems = 30;
constexpr std::size_t kSearchHits = 10;
constexpr std::int64_t kWikiPages = 5;
// Ranking reads every matching capture, so a common word over a store of a
// hundred thousand captures would cost the assistant hundreds of
// milliseconds per call. The context is about the user's present: the
// full-text ranking looks at the newest captures that match, as many as a
// few busy days hold.
constexpr std::int64_t kNewestRanked = 2000;

struct Layers {
    std::string corrections;
    std::vector<db::WorkingMemoryRow> items;
    std::vector<db::Snapshot> snapshots;
};

// Layers 0 and 1 as three reads, each on its own reader; a failure of any
// fails the route.
Result<Layers> read_layers(db::Db& db) {
    Layers l;
    l.corrections = TW_TRY(db.read([](db::Connection& c) { return db::pinned_personalization_pages(c); }));
    l.items = TW_TRY(db.read([](db::Connection& c) { return db::list_working_memory(c, kWorkingMemoryItems); }));
    std::vector<std::string> ids;
    for (const auto& i : l.items) ids.push_back(i.snapshot_id);
    l.snapshots = TW_TRY(db.read([&](db::Connection& c) { return db::load_snapshots_by_ids(c, ids); }));
    return l;
}

asio::awaitable<RouteResult> get_context(const GetRequest& r) {
    if (!r.ctx.db || !r.ctx.blocking) co_return std::unexpected(RouteError("database is not available"));
    auto raw_q = search_text_param(r.query, "q");
    if (!raw_q) co_return std::unexpected(RouteError(raw_q.error()));
    const std::string q = std::move(*raw_q);
    const std::string identity = r.ctx.settings ? identity::identity_document(r.ctx.settings->identity_path)
                                                : identity::identity_document_from(std::nullopt, std::nullopt);
    std::shared_ptr<db::Db> db = r.ctx.db;
    auto layers_job = [db] { return read_layers(*db); };
    Result<Layers> layers = fail("not read");
    try {
        layers = co_await run_blocking(*r.ctx.blocking, layers_job);
    } catch (...) {
        co_return std::unexpected(server::job_failure(std::current_exception()));
    }
    if (!layers) co_return std::unexpected(RouteError(layers.error()));

    api::ContextReply out{.layer0_identity = identity + layers->corrections,
                          .layer1_working_memory = working_memory_text(layers->items, std::move(layers->snapshots))};
    if (q.empty()) co_return api::record_to_json(out);

    // The search and wiki layers are extras: when they fail the layer is
    // simply empty.
    if (const auto& h = r.ctx.search; h && h->db) {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto search_job = [h, &q, now] {
            const SearchBounds bounds{.newest_matches = kNewestRanked, .unsaved = h->unsaved.get()};
            return h->ppr ? deep_search(*h->db, h->vector, *h->ppr, q, kSearchHits, now, bounds)
                          : deep_search(*h->db, h->vector, q, kSearchHits, now, bounds);
        };
        try {
            auto hits = co_await run_blocking(*r.ctx.blocking, search_job);
            if (hits) out.layer3_search_results = search_hit_rows(std::move(*hits));
        } catch (...) {
        }
    }
    const std::string match = fts_match_text(q);
    if (!match.empty()) {
        auto wiki_job = [db, &match] {
            return db->read([&](db::Connection& c) { return db::wiki_pages_for_listing(c, match, kWikiPages); });
        };
        try {
            auto pages = co_await run_blocking(*r.ctx.blocking, wiki_job);
            if (pages)
                for (const auto& p : *pages) out.wiki.push_back(wiki_page_brief_reply(p));
        } catch (...) {
        }
    }
    co_return api::record_to_json(out);
}

}  // namespace

std::string working_memory_text(const std::vector<db::WorkingMemoryRow>& items, std::vector<db::Snapshot> snapshots) {
    // An id listed twice keeps the time it was added most recently.
    std::unordered_map<std::string, std::int64_t> added;
    for (const auto& i : items) {
        auto [it, fresh] = added.emplace(i.snapshot_id, i.added_at);
        if (!fresh) it->second = std::max(it->second, i.added_at);
    }
    auto time_of = [&](const db::Snapshot& s) {
        auto it = added.find(s.snapshot_id);
        return it == added.end() ? std::int64_t{0} : it->second;
    };
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [&](const db::Snapshot& a, const db::Snapshot& b) { return time_of(a) > time_of(b); });
    std::string out;
    for (const auto& s : snapshots) {
        if (!out.empty()) out += '\n';
        out += "[" + local_time_text(s.captured_at) + "] " + s.app + " \u00b7 " + s.window_title;
    }
    return out;
}

Result<void> register_context_route(server::RouteTable& table) { return table.add_get(api::routes::get_context, get_context); }

}  // namespace tarnwick::search
