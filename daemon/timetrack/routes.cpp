#include "daemon/timetrack/routes.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/db/db.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "core/api/ok_reply.h"
#include "core/api/task_requests.h"

namespace tarnwick::timetrack {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

// A duration on the wire: none (null) when it is not finite.
std::optional<double> seconds(double s) { return std::isfinite(s) ? std::optional(s) : std::nullopt; }

std::optional<std::string_view> opt_view(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string_view(*v);
}

// Stores the user's rule and sums the last 30 days of ledger time it alone
// would match; a failed sum is 0 and the rule stays.
Result<std::pair<TimeRule, double>> add_time_rule(db::Connection& c, std::string_view project,
                                                  std::optional<std::string_view> app,
                                                  std::optional<std::string_view> domain,
                                                  std::optional<std::string_view> title, std::int64_t now) {
    auto rule = TW_TRY(insert_time_rule(c, project, app, domain, title, "user", now));
    double matched = 0;
    if (auto rows = load_ledger_range(c, now - 2592000, now)) {
        const std::vector<TimeRule> only{rule};
        for (const auto& r : *rows)
            if (match_time_rule(only, r.app, r.domain, r.title)) matched += r.seconds;
    }
    return std::pair{std::move(rule), matched};
}

}  // namespace

api::TimeRuleRow time_rule_row(const TimeRule& r) {
    return {.app = r.app,
            .created_at = r.created_at,
            .domain = r.domain,
            .project = r.project,
            .rule_id = r.rule_id,
            .source = r.source,
            .title_contains = r.title_contains};
}

json time_rule_json(const TimeRule& r) { return api::record_to_json(time_rule_row(r)); }

api::TimeReportReply time_report_reply(const TimeReport& r, std::string from, std::string to,
                                       std::uint64_t rules_count) {
    api::TimeReportReply out{.accounting_basis = r.accounting_basis,
                             .category_seconds = seconds(r.category_seconds),
                             .from = std::move(from),
                             .from_ts = r.from_ts,
                             .historical_quality = r.historical_quality,
                             .project_seconds = seconds(r.project_seconds),
                             .rules_count = rules_count,
                             .to = std::move(to),
                             .to_ts = r.to_ts,
                             .total_seconds = seconds(r.total_seconds),
                             .unclassified_seconds = seconds(r.unclassified_seconds)};
    for (const auto& b : r.projects) {
        api::TimeReportProjectRow row{.kind = b.kind,
                                      .omitted_segments_seconds = seconds(b.omitted_segments_seconds),
                                      .project = b.project,
                                      .seconds = seconds(b.seconds),
                                      .top_segments_seconds = seconds(b.top_segments_seconds)};
        for (const auto& [day, s] : b.by_day) row.by_day.emplace(day, seconds(s));
        for (const auto& s : b.top_segments)
            row.top_segments.push_back(
                {.app = s.app, .domain = s.domain, .seconds = seconds(s.seconds), .title = s.title});
        out.projects.push_back(std::move(row));
    }
    return out;
}

std::string local_minute_text(std::int64_t unix_s, const date::time_zone& zone) {
    if (unix_s < -62135596800 + 86400 || unix_s > 253402300799 - 86400) return std::to_string(unix_s);
    const auto local = zone.to_local(date::sys_seconds{std::chrono::seconds{unix_s}});
    return date::format("%Y-%m-%d %H:%M", date::floor<std::chrono::minutes>(local));
}

Result<void> register_routes(server::RouteTable& table) {
    TW_TRY(table.add_get_blocking(api::routes::get_time_rules, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        auto rules = r.ctx.db->read([](db::Connection& c) { return list_time_rules(c); });
        if (!rules) return std::unexpected(RouteError(rules.error()));
        api::TimeRulesReply out;
        for (const auto& rule : *rules) out.rules.push_back(time_rule_row(rule));
        return api::record_to_json(out);
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_time_rules, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::TimeRuleAddRequest>(api::routes::post_time_rules, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const api::TimeRuleAddRequest& b = *req;
        const std::int64_t now = unix_now();
        auto added = r.ctx.db->write([&](db::Connection& c) {
            return add_time_rule(c, b.project, opt_view(b.app), opt_view(b.domain), opt_view(b.title_contains), now);
        });
        if (!added) return std::unexpected(RouteError(added.error()));
        api::TimeRuleAddedReply out{.rule = time_rule_row(added->first)};
        if (std::isfinite(added->second)) out.matched_seconds_last_30_days = added->second;
        return api::record_to_json(out);
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_time_rules_delete, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::TimeRuleDeleteRequest>(api::routes::post_time_rules_delete, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const std::int64_t id = req->rule_id;
        auto deleted = r.ctx.db->write([&](db::Connection& c) -> Result<std::int64_t> {
            auto st = TW_TRY(c.cached("DELETE FROM time_rules WHERE rule_id = ?1"));
            TW_TRY(st.bind(1, id));
            return st.run();
        });
        if (!deleted) return std::unexpected(RouteError(deleted.error()));
        return api::record_to_json(api::OkReply{*deleted > 0});
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_time_report, [](const server::GetRequest& r) -> RouteResult {
        auto zone = local_zone();
        if (!zone) return std::unexpected(RouteError(zone.error()));
        // The period is resolved before any database work.
        auto span = resolve_report_range(server::query_text(r.query, "period"), server::query_text(r.query, "from"),
                                         server::query_text(r.query, "to"), unix_now(), **zone);
        // Only the request's own period or dates can fail here.
        if (!span) return std::unexpected(RouteError::bad_request(span.error().message()));
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        auto built = r.ctx.db->read([&](db::Connection& c) -> Result<std::pair<TimeReport, std::size_t>> {
            auto rep = TW_TRY(categorise_intervals(c, span->start, span->end, **zone));
            auto rules = TW_TRY(list_time_rules(c));
            return std::pair{std::move(rep), rules.size()};
        });
        if (!built) return std::unexpected(RouteError(built.error()));
        const TimeReport& rep = built->first;
        return api::record_to_json(time_report_reply(rep, local_minute_text(rep.from_ts, **zone),
                                                     local_minute_text(rep.to_ts - 1, **zone), built->second));
    }));
    return {};
}

}  // namespace tarnwick::timetrack
