#include "daemon/stats/routes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json_rows.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/stats.h"
#include "daemon/db/timetrack.h"
#include "daemon/db/wiki.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/server/query.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"
#include "daemon/stats/focus.h"
#include "core/api/stats_replies.h"

namespace tarnwick::stats {

namespace {

using nlohmann::json;
using server::GetRequest;
using server::RouteError;
using server::RouteResult;

RouteError no_database() { return RouteError("the database is not open"); }

template <class T>
RouteResult as_route(Result<T> r) {
    if (!r) return std::unexpected(RouteError(r.error().to_string()));
    return json(std::move(*r));
}

std::int64_t hour_floor(std::int64_t t) {
    std::int64_t h = t / 3600;
    if (t % 3600 != 0 && t < 0) --h;
    return h * 3600;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
    return out;
}

std::int64_t days_back(std::int64_t now, std::int64_t days) {
    std::int64_t secs;
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &secs)) return days > 0 ? INT64_MIN : INT64_MAX;
    return saturating_sub(now, secs);
}

struct Tally {
    std::string name;
    double seconds = 0;
    std::set<std::int64_t> hours;
};

void add_to(std::unordered_map<std::string, Tally>& tally, const std::string& name, double seconds, std::int64_t hour) {
    auto [it, fresh] = tally.try_emplace(text::to_lower(name));
    Tally& t = it->second;
    if (fresh || name < t.name) t.name = name;
    t.seconds += seconds;
    t.hours.insert(hour);
}

std::vector<api::PlaceEntryReply> ranked(std::unordered_map<std::string, Tally> tally, std::size_t limit) {
    std::map<std::string, timetrack::UsageGroup> groups;
    for (auto& [key, t] : tally) groups[key] = {std::move(t.name), t.seconds, std::move(t.hours)};
    std::vector<api::PlaceEntryReply> out;
    for (const auto& r : timetrack::rank_usage(std::move(groups), limit))
        out.push_back({.count = static_cast<std::int64_t>(r.hours),
                       .last_seen_ts = r.last_hour,
                       .minutes = r.minutes,
                       .name = r.label,
                       .seconds = r.seconds});
    return out;
}

}  // namespace

bool identity_ready(const std::filesystem::path& identity_file) {
    auto text = try_read_file(identity_file);
    if (!text || !text::is_valid_utf8(*text)) return false;
    return !text::trim_ws(*text).empty() && text->find("no identity") == std::string::npos;
}

api::StatsCountsReply overview_counts(db::Connection& c) {
    const auto count = [&c](const char* sql) -> std::int64_t { return c.query_int(sql).value_or(0); };
    const auto snapshots = db::snapshot_counts(c).value_or(db::SnapshotCounts{});
    return api::StatsCountsReply{.apps = snapshots.apps,
                                                     .day_chronicles = count("SELECT COUNT(*) FROM chronicle WHERE level='day'"),
                                                     .domains = snapshots.domains,
                                                     .index_entries = count("SELECT COUNT(*) FROM index_entries"),
                                                     .snapshots = snapshots.snapshots,
                                                     .working_memory = count("SELECT COUNT(*) FROM working_memory")};
}

// Whether a ledger's site key names a web site: a domain (it has a dot), or
// a host with a port ("localhost:3000"), as a page served on this machine
// is named. Other keys name programs ("editor", "slack").
static bool is_site(std::string_view key) {
    if (key.find('.') != std::string_view::npos) return true;
    const auto colon = key.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size() || key.size() - colon > 6) return false;
    return std::all_of(key.begin() + colon + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<json> places_report(db::Connection& c, std::int64_t since, std::int64_t until, std::uint64_t limit) {
    limit = std::clamp<std::uint64_t>(limit, 1, 500);
    const auto rows = TW_TRY(timetrack::load_ledger_range(c, hour_floor(since), until));
    std::unordered_map<std::string, Tally> apps, domains;
    double total = 0;
    for (const auto& r : rows) {
        if (r.app.empty() || timetrack::is_ignored_app(r.app) ||
            timetrack::is_blank_browser_tab(text::to_lower(r.app), r.domain, r.title))
            continue;
        if (!(std::isfinite(r.seconds) && r.seconds > 0) || r.hour_ts >= until) continue;
        double s = r.seconds;
        if (r.hour_ts < since) {
            const double inside = static_cast<double>(std::clamp<std::int64_t>(r.hour_ts + 3600 - since, 0, 3600));
            s = s * inside / 3600.0;
        }
        if (!(s > 0)) continue;
        add_to(apps, r.app, s, r.hour_ts);
        if (is_site(r.domain)) add_to(domains, r.domain, s, r.hour_ts);
        total += s;
    }
    return api::record_to_json(api::PlaceStatsReply{.accounting_basis = "recorded_foreground_intervals",
                                                    .apps = ranked(std::move(apps), limit),
                                                    .domains = ranked(std::move(domains), limit),
                                                    .since_ts = since,
                                                    .total_minutes = timetrack::rounded_minutes(total),
                                                    .total_seconds = total,
                                                    .until_ts = until});
}

Result<void> register_routes(server::RouteTable& table) {
    TW_TRY(table.add_get_blocking(api::routes::get_stats_overview, [](const GetRequest& r) -> RouteResult {
        const bool ready = r.ctx.settings && identity_ready(r.ctx.settings->identity_path);
        const api::StatsCountsReply counts =
            r.ctx.db ? r.ctx.db->scan([](db::Connection& c) { return overview_counts(c); }) : api::StatsCountsReply{};
        return api::record_to_json(api::StatsOverviewReply{.counts = counts, .identity_ready = ready});
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_stats_entities, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(no_database());
        const std::uint64_t limit = server::query_u64(server::query_text(r.query, "limit")).value_or(50);
        const std::int64_t days = server::query_i64(server::query_text(r.query, "days")).value_or(30);
        const std::int64_t since = days_back(unix_now(), days);
        auto pages = r.ctx.db->scan([](db::Connection& c) { return db::list_wiki_pages(c, std::nullopt, 500); });
        if (!pages) return std::unexpected(RouteError(pages.error().to_string()));
        std::vector<json> rows;
        for (const auto& p : *pages) {
            if (p.last_seen < since) continue;
            rows.push_back(api::record_to_json(api::StatsEntityReply{.count = p.mention_count,
                                                                     .entity = p.title,
                                                                     .last_seen = server::local_time_text(p.last_seen),
                                                                     .last_seen_ts = p.last_seen,
                                                                     .summary = p.summary,
                                                                     .type = p.page_type}));
        }
        json_rows::sort_rows_by_count(rows);
        if (rows.size() > limit) rows.resize(limit);
        return json(std::move(rows));
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_stats_usage, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(no_database());
        return as_route(db::usage_statistics(*r.ctx.db));
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_stats_places, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(no_database());
        std::uint64_t limit = server::query_u64(server::query_text(r.query, "limit")).value_or(50);
        const std::int64_t now = unix_now();
        std::int64_t since = now - 2592000;
        if (auto s = server::query_i64(server::query_text(r.query, "since"))) since = *s;
        else if (auto d = server::query_i64(server::query_text(r.query, "days"))) since = days_back(now, *d);
        return as_route(r.ctx.db->read([&](db::Connection& c) { return places_report(c, since, now, limit); }));
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_stats_focus, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(no_database());
        const std::string range(server::query_text(r.query, "range").value_or("today"));
        const std::uint64_t limit = server::query_u64(server::query_text(r.query, "limit")).value_or(8);
        auto zone = timetrack::local_zone();
        if (!zone) return std::unexpected(RouteError(zone.error().to_string()));
        const focus::FocusWindow w = focus::resolve_range(range, unix_now(), **zone);
        auto loaded = r.ctx.db->scan(
            [&](db::Connection& c) -> Result<std::pair<std::vector<timetrack::LedgerRow>, std::vector<focus::FocusSnapshotRow>>> {
                std::vector<focus::FocusSnapshotRow> snaps;
                for (auto& r : TW_TRY(db::snapshots_overlapping(c, w.start_ts, w.end_ts))) {
                    focus::FocusSnapshotRow s;
                    s.captured_at = r.captured_at;
                    s.last_seen_at = r.last_seen_at;
                    s.duration_s = r.duration_s;
                    s.app = std::move(r.app);
                    s.domain = std::move(r.domain);
                    snaps.push_back(std::move(s));
                }
                auto ledger = TW_TRY(timetrack::load_ledger_range(c, hour_floor(w.start_ts), w.end_ts));
                return std::pair{std::move(ledger), std::move(snaps)};
            });
        if (!loaded) return std::unexpected(RouteError(loaded.error().to_string()));
        return focus::day_focus_json(focus::build_day_focus(loaded->first, loaded->second, w, range, limit, **zone));
    }));
    return {};
}

}  // namespace tarnwick::stats
