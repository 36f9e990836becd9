#include "daemon/nudges/routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/api/nudge_replies.h"
#include "core/api/rule_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/setting_requests.h"
#include "base/clock.h"
#include "base/log.h"
#include "daemon/db/pool.h"
#include "daemon/db/stats.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/proactivity.h"
#include "daemon/nudges/store.h"
#include "daemon/nudges/tour.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"

namespace tarnwick::nudges {

using server::GetRequest;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

namespace {

// The routes' clock: the one they were handed, else the real one.
const Clock& clock_of(const std::shared_ptr<const Clock>& clock) { return clock ? *clock : system_clock(); }

RouteError db_missing() { return RouteError("the database is not available"); }

template <class T>
RouteResult or_error(Result<T> r) {
    if (!r) return std::unexpected(RouteError(r.error().message()));
    return nlohmann::json(std::move(*r));
}

nlohmann::json rows_json(const std::vector<NudgeRow>& rows) {
    api::NudgesReply reply;
    for (const auto& r : rows) reply.nudges.push_back(nudge_reply(r));
    return api::record_to_json(reply);
}

// The checks of a created or edited rule, in order; the first failure wins.
template <class Rule>
std::optional<std::string> rule_problem(const Rule& req) {
    if (req.label.empty() || req.label.size() > 200) return "label must be 1\xE2\x80\x93" "200 chars";
    if (req.prompt.empty() || req.prompt.size() > 2000) return "prompt must be 1\xE2\x80\x93" "2000 chars";
    if (!proactivity::is_schedule_kind(req.schedule_kind)) return "invalid schedule_kind";
    return std::nullopt;
}

template <class Rule>
proactivity::ProactiveRule rule_from(const Rule& req) {
    proactivity::ProactiveRule r;
    if constexpr (std::is_same_v<Rule, api::RuleUpdateRequest>) r.rule_id = req.rule_id;
    else if (req.rule_id) r.rule_id = *req.rule_id;
    r.label = req.label;
    r.prompt = req.prompt;
    r.schedule_kind = req.schedule_kind;
    r.days_of_week = req.days_of_week;
    r.hour = req.hour;
    r.minute = req.minute;
    // Stored periods are bounded so the scheduler's arithmetic cannot overflow.
    r.interval_minutes = std::min(req.interval_minutes, proactivity::kMaxIntervalMinutes);
    if (req.fire_at) r.fire_at = *req.fire_at;
    return r;
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, RouteDeps deps) {
    auto d = std::make_shared<const RouteDeps>(std::move(deps));

    TW_TRY(table.add_get_blocking(api::routes::get_nudges_ready_unseen, [d](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        auto rows = r.ctx.db->read([&](db::Connection& c) { return ready_unseen_nudges(d->services, c, now); });
        if (!rows) return std::unexpected(RouteError(rows.error().message()));
        return rows_json(*rows);
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_nudges, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const bool dismissed = server::query_flag(server::query_text(r.query, "include_dismissed"));
        const std::uint64_t limit = server::query_u64(server::query_text(r.query, "limit")).value_or(30);
        auto rows = r.ctx.db->read([&](db::Connection& c) { return list_nudges(c, dismissed, limit); });
        if (!rows) return std::unexpected(RouteError(rows.error().message()));
        return rows_json(*rows);
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_nudges_history, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::string q(server::query_text(r.query, "q").value_or(""));
        const std::int64_t since = server::query_i64(server::query_text(r.query, "since")).value_or(0);
        const std::uint64_t limit = server::query_u64_clamped(r.query, "limit", 3, 1, 10);
        auto out = db::nudge_history(*r.ctx.db, q, since, limit);
        if (!out) return std::unexpected(RouteError(out.error().message()));
        return api::record_to_json(*out);
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_nudges_insert, [d](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::NudgeInsertRequest>(api::routes::post_nudges_insert, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        NewNudge n;
        n.nudge_id = new_nudge_id();
        n.kind = req->kind;
        n.title = req->title;
        n.body = req->body;
        if (req->deep_link) n.deep_link = *req->deep_link;
        if (req->dedupe_key) n.dedupe_key = *req->dedupe_key;
        n.scheduled_for = n.created_at = now;
        n.status = "seen";
        // A row stored as already shown carries the times of its showing.
        n.sent_at = n.seen_at = now;
        auto stored = r.ctx.db->write([&](db::Connection& c) { return enqueue(c, n); });
        if (!stored) return std::unexpected(RouteError(stored.error().message()));
        return api::record_to_json(api::NudgeInsertedReply{.nudge_id = n.nudge_id});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_nudges_mark_seen, [d](const PostRequest& r) -> RouteResult {
        auto req = api::decode_request(api::routes::post_nudges_mark_seen, r.body);
        if (!req) return std::unexpected(server::invalid_body(req.error()));
        if (!r.ctx.db) return std::unexpected(db_missing());
        auto [id, text] = api::record_from_json<api::NudgeSeenRequest>(*req);
        auto clock = d->clock;
        auto claimed = r.ctx.db->write([&](db::Connection& c) {
            return record_delivery(d->services, c, id, text, [clock] { return unix_now(clock_of(clock)); });
        });
        if (!claimed) return std::unexpected(RouteError(claimed.error()));
        if (*claimed && d->on_delivered) d->on_delivered(r.ctx, "nudge-" + id);
        return api::record_to_json(api::NudgeClaimedReply{.claimed = *claimed});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_nudges_dismiss, [d](const PostRequest& r) -> RouteResult {
        auto req = api::decode_request(api::routes::post_nudges_dismiss, r.body);
        if (!req) return std::unexpected(server::invalid_body(req.error()));
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::string id = api::record_from_json<api::NudgeDismissRequest>(*req).id;
        const std::int64_t now = unix_now(clock_of(d->clock));
        auto done = r.ctx.db->write([&](db::Connection& c) { return dismiss_nudge(c, id, now); });
        if (!done) return std::unexpected(RouteError(done.error().message()));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_feature_tour, [d](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        return or_error(r.ctx.db->read([&](db::Connection& c) { return feature_tour_state(c, now); }));
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_feature_tour_arm, [d](const PostRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        auto armed = r.ctx.db->write([&](db::Connection& c) { return arm_feature_tour(c, now); });
        if (!armed) return std::unexpected(RouteError(armed.error().message()));
        if (armed->newly_armed) log::get("tarnwick_d::mcp::server").info("feature tour armed armed_at={}", armed->armed_at);
        return api::record_to_json(api::FeatureTourArmedReply{.armed_at = armed->armed_at, .newly_armed = armed->newly_armed});
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_rules, [](const GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(db_missing());
        const bool all = server::query_flag(server::query_text(r.query, "include_disabled"));
        auto rules = r.ctx.db->read([&](db::Connection& c) { return proactivity::list_proactive_rules(c, all); });
        if (!rules) return std::unexpected(RouteError(rules.error().message()));
        api::RulesReply out;
        for (const auto& rule : *rules) out.rules.push_back(proactivity::rule_row(rule));
        return api::record_to_json(out);
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_rules, [d](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::RuleCreateRequest>(api::routes::post_rules, r.body);
        if (!req) return std::unexpected(req.error());
        if (auto problem = rule_problem(*req)) return std::unexpected(RouteError::bad_request(*problem));
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        auto rule = rule_from(*req);
        if (!req->rule_id) rule.rule_id = new_nudge_id();
        rule.timezone = "local";
        rule.enabled = true;
        rule.created_at = rule.updated_at = now;
        auto added = r.ctx.db->write([&](db::Connection& c) { return proactivity::add_proactive_rule(c, rule); });
        if (!added) return std::unexpected(RouteError(added.error().message()));
        return api::record_to_json(api::RuleCreatedReply{.rule_id = rule.rule_id});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_rules_update, [d](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::RuleUpdateRequest>(api::routes::post_rules_update, r.body);
        if (!req) return std::unexpected(req.error());
        if (auto problem = rule_problem(*req)) return std::unexpected(RouteError::bad_request(*problem));
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        auto rule = rule_from(*req);
        auto found = r.ctx.db->write([&](db::Connection& c) { return proactivity::update_proactive_rule(c, rule, now); });
        if (!found) return std::unexpected(RouteError(found.error().message()));
        if (!*found) return std::unexpected(RouteError::no_such_item("rule not found"));
        return api::ok_json();
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_rules_toggle, [d](const PostRequest& r) -> RouteResult {
        auto req = api::decode_request(api::routes::post_rules_toggle, r.body);
        if (!req) return std::unexpected(server::invalid_body(req.error()));
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::int64_t now = unix_now(clock_of(d->clock));
        const auto [id, on] = api::record_from_json<api::RuleToggleRequest>(*req);
        auto done = r.ctx.db->write([&](db::Connection& c) { return proactivity::set_proactive_rule_enabled(c, id, on, now); });
        if (!done) return std::unexpected(RouteError(done.error().message()));
        return api::ok_json();
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_rules_delete, [](const PostRequest& r) -> RouteResult {
        auto req = api::decode_request(api::routes::post_rules_delete, r.body);
        if (!req) return std::unexpected(server::invalid_body(req.error()));
        if (!r.ctx.db) return std::unexpected(db_missing());
        const std::string id = api::record_from_json<api::RuleDeleteRequest>(*req).rule_id;
        auto done = r.ctx.db->write([&](db::Connection& c) { return proactivity::delete_proactive_rule(c, id); });
        if (!done) return std::unexpected(RouteError(done.error().message()));
        return api::ok_json();
    }));
    return {};
}

}  // namespace tarnwick::nudges
