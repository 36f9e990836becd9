#include "daemon/search/routes.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
#include "core/api/snapshot_replies.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/pool.h"
#include "daemon/runtime/state.h"
#include "daemon/search/handle.h"
#include "daemon/search/hybrid.h"
#include "daemon/server/query.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"

namespace tarnwick::search {

namespace {

constexpr std::size_t kSessionChars = 20000;

}  // namespace

namespace {

// `Hit` is a const hit, whose texts are copied, or a hit the reply takes
// them from.
template <class Hit>
api::SearchHitRow hit_row(Hit&& h, bool marked) {
    api::SearchHitRow row{.app = std::forward<Hit>(h).app,
                          .captured_at = local_time_text(h.captured_at),
                          .domain = std::forward<Hit>(h).domain,
                          .snapshot_id = std::forward<Hit>(h).snapshot_id,
                          .url = std::forward<Hit>(h).url,
                          .window_title = std::forward<Hit>(h).window_title,
                          .focused_name = std::forward<Hit>(h).focused_name,
                          .focused_path = std::forward<Hit>(h).focused_path,
                          .focused_role = std::forward<Hit>(h).focused_role};
    if (marked && !h.marked.empty())
        row.content_excerpt = std::forward<Hit>(h).marked;
    else
        row.content_excerpt = std::forward<Hit>(h).text;
    if (std::isfinite(h.score)) row.score = h.score;
    return row;
}

}  // namespace

nlohmann::json search_hits_json(const std::vector<search::SearchHit>& hits, bool marked) {
    std::vector<api::SearchHitRow> rows;
    rows.reserve(hits.size());
    for (const auto& h : hits) rows.push_back(hit_row(h, marked));
    return api::records_to_json(rows);
}

std::vector<api::SearchHitRow> search_hit_rows(std::vector<search::SearchHit>&& hits, bool marked) {
    std::vector<api::SearchHitRow> rows;
    rows.reserve(hits.size());
    for (auto& h : hits) rows.push_back(hit_row(std::move(h), marked));
    hits.clear();
    return rows;
}

nlohmann::json search_hits_json(std::vector<search::SearchHit>&& hits, bool marked) {
    return api::records_to_json(search_hit_rows(std::move(hits), marked));
}

Result<std::vector<db::Snapshot>> app_session_rows(db::Connection& c, std::string_view app, std::int64_t from,
                                                   std::int64_t to, std::int64_t limit) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + db::SNAPSHOT_COLUMNS +
                              " FROM snapshots WHERE app = ?1 AND last_seen_at BETWEEN ?2 AND ?3 "
                              "ORDER BY last_seen_at ASC LIMIT ?4"));
    TW_TRY(st.bind_all(app, from, to, limit));
    std::vector<db::Snapshot> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(db::snapshot_from_row(st)));
    return out;
}

std::string session_content(std::string_view content) {
    // Characters are counted as code points: every byte that does not
    // continue a multi-byte sequence starts one.
    std::size_t chars = 0, cut = content.size();
    for (std::size_t i = 0; i < content.size(); ++i) {
        if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
        if (chars == kSessionChars) cut = i;
        ++chars;
    }
    if (chars <= kSessionChars) return std::string(content);
    return fmt::format("{}\n[content truncated for read_session: {} chars total]", content.substr(0, cut), chars);
}

}  // namespace tarnwick::search

namespace tarnwick::search {

namespace {

namespace asio = boost::asio;
using server::GetRequest;
using server::RouteError;
using server::RouteResult;

// The search handle the boot publishes with the shared state; only a
// context built without one lacks it.
Result<const SearchHandle*> handle_of(const GetRequest& r) {
    if (!r.ctx.search || !r.ctx.search->blocking) return fail("search is not available");
    return r.ctx.search.get();
}

// One blocking step on the pool: the search and its reply, built where the
// hits were read, so that they are made and freed on one thread and the
// server may answer from that thread without a hand-over back to its own.
RouteResult get_search(const GetRequest& r) {
    auto h = handle_of(r);
    if (!h) return std::unexpected(RouteError(h.error()));
    const SearchHandle* hp = *h;
    auto q = search_text_param(r.query, "q");
    if (!q) return std::unexpected(RouteError(q.error()));
    const std::string query = std::move(*q);
    const std::size_t limit = server::query_u64(server::query_text(r.query, "limit")).value_or(20);
    // The excerpts go to models as they are; `marks=1` brackets the query's
    // words for a reader that shows them.
    const bool marked = server::query_text(r.query, "marks").value_or("") == "1";
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Result<std::vector<SearchHit>> hits;
    try {
        const SearchBounds bounds{
            .newest_matches = kSearchNewestRanked, .unsaved = hp->unsaved.get(), .marks = marked};
        hits = hp->ppr ? deep_search(*hp->db, hp->vector, *hp->ppr, query, limit, now, bounds)
                       : deep_search(*hp->db, hp->vector, query, limit, now, bounds);
    } catch (const std::exception& e) {
        return std::unexpected(RouteError(std::string(e.what())));
    }
    if (!hits) return std::unexpected(RouteError(hits.error()));
    return search::search_hits_json(std::move(*hits), marked);
}

asio::awaitable<RouteResult> get_snapshots(const GetRequest& r) {
    const auto ids = server::query_trimmed_list(server::query_text(r.query, "ids"));
    // No id: answered without touching the database.
    if (!ids || ids->empty()) co_return nlohmann::json::array();
    auto h = handle_of(r);
    if (!h) co_return std::unexpected(RouteError(h.error()));
    db::Db* d = (*h)->db.get();
    const std::vector<std::string>* wanted = &*ids;
    auto job = [d, wanted] {
        return d->read([wanted](db::Connection& c) { return db::load_snapshots_by_ids(c, *wanted); });
    };
    Result<std::vector<db::Snapshot>> rows;
    try {
        rows = co_await run_blocking(*(*h)->blocking, job);
    } catch (const std::exception& e) {
        co_return std::unexpected(RouteError(std::string(e.what())));
    }
    if (!rows) co_return std::unexpected(RouteError(rows.error()));
    std::vector<api::SnapshotRow> out;
    for (const auto& s : *rows) out.push_back(server::snapshot_row(s));
    co_return api::records_to_json(out);
}

asio::awaitable<RouteResult> get_session(const GetRequest& r) {
    const auto raw_app = server::query_trimmed(server::query_text(r.query, "app"));
    if (!raw_app || raw_app->empty()) co_return std::unexpected(RouteError::bad_request("app must be non-empty"));
    const std::string app = snapshot_key::app_name_from_exe(*raw_app);
    const std::int64_t from = server::query_i64(server::query_text(r.query, "from")).value_or(0);
    const std::int64_t to =
        server::query_i64(server::query_text(r.query, "to")).value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t limit =
        static_cast<std::int64_t>(server::query_u64_clamped(r.query, "limit", 10, 1, 20));
    auto h = handle_of(r);
    if (!h) co_return std::unexpected(RouteError(h.error()));
    db::Db* d = (*h)->db.get();
    const std::string* name = &app;
    auto job = [d, name, from, to, limit] {
        return d->read([&](db::Connection& c) { return search::app_session_rows(c, *name, from, to, limit); });
    };
    Result<std::vector<db::Snapshot>> rows;
    try {
        rows = co_await run_blocking(*(*h)->blocking, job);
    } catch (const std::exception& e) {
        co_return std::unexpected(RouteError(std::string(e.what())));
    }
    if (!rows) co_return std::unexpected(RouteError(rows.error()));
    std::vector<api::SnapshotRow> out;
    for (const auto& s : *rows) {
        auto row = server::snapshot_row(s);
        row.content = search::session_content(s.content);
        out.push_back(std::move(row));
    }
    co_return api::records_to_json(out);
}

}  // namespace

Result<std::string> search_text_param(const server::QueryMap& query, std::string_view key) {
    std::string text(server::query_text(query, key).value_or(""));
    if (text.find('\0') != std::string::npos)
        return fail(std::string(key) + " must not hold a NUL character (%00)", std::string(server::kBadRequestCode));
    return text;
}

Result<void> register_search_routes(server::RouteTable& table) {
    TW_TRY(table.add_get_blocking(api::routes::get_search, get_search));
    TW_TRY(table.add_get(api::routes::get_snapshots, get_snapshots));
    TW_TRY(table.add_get(api::routes::get_session, get_session));
    return {};
}

}  // namespace tarnwick::search
